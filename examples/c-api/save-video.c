/* SPDX-License-Identifier: MIT */
/* Drives Nuvrel's C API without a web view: saves one video into an album and prints every
 * message of the host, one per line, on standard output.
 *
 *   save-video URL ALBUM FILENAME [LIBRARY_DIR [DATA_DIR]]
 *
 * Exits 0 once the video is in its album, 1 when the download or the save failed. */
#include <nuvrel/nuvrel.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int finished = 0;  /* 1: saved, 2: failed */

/* On the host's own thread. */
static void on_message(const char *message, size_t length, void *user_data) {
  (void)user_data;
  fwrite(message, 1, length, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  pthread_mutex_lock(&mutex);
  if (strstr(message, "\"event\":\"downloadComplete\"")) {
    finished = strstr(message, "\"STATUS_SUCCESSFUL\"") ? 1 : 2;
  } else if (strstr(message, "\"callId\":\"save\"") && strstr(message, "\"type\":\"reject\"")) {
    finished = 2;
  }
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
}

static void post(NuvrelHost *host, const char *message) { nuvrel_host_post(host, message, strlen(message)); }

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s URL ALBUM FILENAME [LIBRARY_DIR [DATA_DIR]]\n", argv[0]);
    return 2;
  }
  NuvrelHostOptions options = NUVREL_HOST_OPTIONS_INIT;
  options.bundle_id = "org.nuvrel.example.save-video";
  options.library_dir = argc > 4 ? argv[4] : NULL;
  options.data_dir = argc > 5 ? argv[5] : NULL;
  options.photos_access = "authorized";

  char *error = NULL;
  NuvrelHost *host = nuvrel_host_new(&options, on_message, NULL, &error);
  if (!host) {
    fprintf(stderr, "save-video: %s\n", error);
    nuvrel_free_string(error);
    return 1;
  }
  fprintf(stderr, "save-video: Nuvrel %s\n", nuvrel_version());

  /* The strings go into JSON as they are: fine for an example given plain URLs and names. */
  char call[4096];
  snprintf(call, sizeof call,
           "{\"type\":\"call\",\"callId\":\"save\",\"plugin\":\"Nuvrel\",\"method\":\"saveVideo\","
           "\"options\":{\"url\":\"%s\",\"album\":\"%s\",\"filename\":\"%s\"}}",
           argv[1], argv[2], argv[3]);
  post(host, call);
  post(host, "{\"type\":\"call\",\"callId\":\"list\",\"plugin\":\"Nuvrel\",\"method\":\"getActiveDownloads\"}");
  post(host, "{\"type\":\"call\",\"callId\":\"bad\",\"plugin\":\"Nuvrel\",\"method\":\"saveVideo\",\"options\":{}}");

  pthread_mutex_lock(&mutex);
  while (!finished) pthread_cond_wait(&changed, &mutex);
  int saved = finished == 1;
  pthread_mutex_unlock(&mutex);

  nuvrel_host_free(host);
  return saved ? 0 : 1;
}
