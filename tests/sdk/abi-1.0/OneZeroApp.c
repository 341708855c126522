/* SPDX-License-Identifier: MIT */
/* An app as it was written against 1.0's header: compiled with tests/sdk/abi-1.0 alone on its
 * include path, so that a change of the current header that breaks such an app shows at run time. */
#include "OneZeroApp.h"

#include <errno.h>
#include <nuvrel/nuvrel.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Drives a Nuvrel host through one video save, or tries to make one with an out-of-range option,
   and hands back plain C results. The library's callbacks and the waiting caller meet in the
   static variables below, which the mutex guards; the condition tells the caller that a final
   message arrived. Because that state is shared by the whole process, saves must run one after
   another. */
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static char last[8192];
static int ended;
static size_t log_lines;

static void on_message(const char *message, size_t length, void *user_data) {
  (void)user_data;
  pthread_mutex_lock(&mutex);
  if (strstr(message, "\"downloadComplete\"") || strstr(message, "\"reject\"") || strstr(message, "\"error\"")) {
    snprintf(last, sizeof last, "%.*s", (int)length, message);
    ended = 1;
    pthread_cond_broadcast(&changed);
  }
  pthread_mutex_unlock(&mutex);
}

static void on_log(const char *line, size_t length, void *user_data) {
  (void)line;
  (void)length;
  (void)user_data;
  pthread_mutex_lock(&mutex);
  ++log_lines;
  pthread_mutex_unlock(&mutex);
}

/* Stores the two folder pointers without copying the text, so both strings must outlive the use of
   the options. The caller initializes the struct first, since other fields are left alone here. */
static void fill(NuvrelHostOptions *options, const char *data_dir, const char *library_dir) {
  options->bundle_id = "org.nuvrel.one-zero-app";
  options->data_dir = data_dir;
  options->library_dir = library_dir;
  options->photos_access = "authorized";
  options->on_log = on_log;
  options->retries = NUVREL_RETRIES_NONE;
  options->max_transfers = 4;
}

int one_zero_app_save(const char *url, const char *album, const char *filename, const char *data_dir,
                      const char *library_dir, char *answer, size_t answer_size) {
  NuvrelHostOptions options = NUVREL_HOST_OPTIONS_INIT;
  fill(&options, data_dir, library_dir);
  char *error = NULL;
  NuvrelHost *host = nuvrel_host_new(&options, on_message, NULL, &error);
  if (!host) {
    snprintf(answer, answer_size, "nuvrel_host_new: %s", error ? error : "(no error text)");
    nuvrel_free_string(error);
    return -1;
  }
  /* The flags are static, so an `ended` left from an earlier save would end the wait below at
     once. Resetting before the post keeps this call's answer from being wiped. */
  pthread_mutex_lock(&mutex);
  ended = 0;
  log_lines = 0;
  pthread_mutex_unlock(&mutex);

  char call[4096];
  snprintf(call, sizeof call,
           "{\"type\":\"call\",\"callId\":\"save\",\"plugin\":\"Nuvrel\",\"method\":\"saveVideo\","
           "\"options\":{\"url\":\"%s\",\"album\":\"%s\",\"filename\":\"%s\"}}",
           url, album, filename);
  nuvrel_host_post(host, call, strlen(call));

  struct timespec deadline;
  /* A condition variable with default attributes measures its deadline on CLOCK_REALTIME. The
     deadline is absolute, so repeated wakeups do not stretch the 60 seconds. */
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 60;
  int result = 0;
  pthread_mutex_lock(&mutex);
  while (!ended && result != ETIMEDOUT) result = pthread_cond_timedwait(&changed, &mutex, &deadline);
  /* Tests the flag, not the wait's result: a message that lands just as the wait times out still
     counts as success. */
  if (ended) {
    snprintf(answer, answer_size, "%s", last);
    result = 0;
  } else {
    snprintf(answer, answer_size, "no end of the download within 60 s");
    result = -2;
  }
  /* Both callbacks take this mutex, so it is released before the host is taken down. */
  pthread_mutex_unlock(&mutex);
  nuvrel_host_free(host);
  return result;
}

char *one_zero_app_error_of_last_field(const char *data_dir, const char *library_dir) {
  NuvrelHostOptions options;
  nuvrel_host_options_init(&options, sizeof options);
  fill(&options, data_dir, library_dir);
  options.max_transfers = 5000;
  char *error = NULL;
  NuvrelHost *host = nuvrel_host_new(&options, on_message, NULL, &error);
  if (host) {
    nuvrel_host_free(host);
    return NULL;
  }
  char *copy = strdup(error ? error : "");
  nuvrel_free_string(error);
  return copy;
}

int one_zero_app_header_check(void) { return NUVREL_CHECK_VERSION(1, 0, 0); }

int one_zero_app_header_major(void) { return NUVREL_VERSION_MAJOR; }

size_t one_zero_app_log_lines(void) {
  pthread_mutex_lock(&mutex);
  size_t lines = log_lines;
  pthread_mutex_unlock(&mutex);
  return lines;
}
