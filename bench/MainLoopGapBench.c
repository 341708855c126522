/* SPDX-License-Identifier: MIT */
/* How long the app's main loop is held while downloads end: a GLib main context given to
 * libnuvrel as its main queue, a timer of 1 ms on it, and the downloads of the URLs read from
 * standard input (one a line) saved into one album, all posted at once. Prints one line of JSON
 * once every download has ended: the longest gap between two ticks of the timer, its 99th
 * percentile and median (ms), over the whole run and from the first download's end on (the
 * start of the run holds the loop while it takes the calls), the ticks counted, the downloads
 * saved, the wall time (s).
 *
 *   nuvrel-mainloop-bench LIBRARY_DIR DATA_DIR ALBUM MAX_TRANSFERS < urls */
#include <nuvrel/nuvrel.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  GArray *gaps;       /* gint64 microseconds between ticks */
  GArray *endGaps;    /* the same, from the first download's end on */
  gint64 last_tick;   /* 0 before the first */
  int expected;
  int ended;
  int saved;
} Run;

static gboolean on_tick(gpointer data) {
  Run *run = data;
  const gint64 now = g_get_monotonic_time();
  if (run->last_tick != 0) {
    const gint64 gap = now - run->last_tick;
    g_array_append_val(run->gaps, gap);
    if (run->ended > 0) g_array_append_val(run->endGaps, gap);
  }
  run->last_tick = now;
  return G_SOURCE_CONTINUE;
}

/* On the main context's thread: this one. */
static void on_message(const char *message, size_t length, void *user_data) {
  (void)length;
  Run *run = user_data;
  if (strstr(message, "\"event\":\"downloadComplete\"")) {
    run->ended++;
    if (strstr(message, "\"STATUS_SUCCESSFUL\"")) run->saved++;
  } else if (strstr(message, "\"type\":\"reject\"")) {
    run->ended++;
  }
}

static int by_value(const void *a, const void *b) {
  const gint64 x = *(const gint64 *)a, y = *(const gint64 *)b;
  return (x > y) - (x < y);
}

/* The longest, the 99th percentile and the median of `gaps`, in ms. */
static void summarize(GArray *gaps, double out[3]) {
  gint64 *values = (gint64 *)(void *)gaps->data;
  const guint count = gaps->len;
  out[0] = out[1] = out[2] = 0.0;
  if (count == 0) return;
  qsort(values, count, sizeof *values, by_value);
  out[0] = (double)values[count - 1] / 1000.0;
  out[1] = (double)values[(guint)((count - 1) * 0.99)] / 1000.0;
  out[2] = (double)values[count / 2] / 1000.0;
}

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s LIBRARY_DIR DATA_DIR ALBUM MAX_TRANSFERS < urls\n", argv[0]);
    return 2;
  }
  GPtrArray *urls = g_ptr_array_new_with_free_func(g_free);
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] != '\0') g_ptr_array_add(urls, g_strdup(line));
  }

  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Run run = {g_array_new(FALSE, FALSE, sizeof(gint64)), g_array_new(FALSE, FALSE, sizeof(gint64)), 0,
             (int)urls->len, 0, 0};

  NuvrelHostOptions options = NUVREL_HOST_OPTIONS_INIT;
  options.library_dir = argv[1];
  options.data_dir = argv[2];
  options.photos_access = "authorized";
  options.glib_main_context = context;
  options.max_transfers = (unsigned int)strtoul(argv[4], NULL, 10);
  char *error = NULL;
  NuvrelHost *host = nuvrel_host_new(&options, on_message, &run, &error);
  if (!host) {
    fprintf(stderr, "nuvrel_host_new: %s\n", error ? error : "failed");
    nuvrel_free_string(error);
    return 1;
  }

  GSource *timer = g_timeout_source_new(1);
  g_source_set_callback(timer, on_tick, &run, NULL);
  g_source_attach(timer, context);

  const gint64 start = g_get_monotonic_time();
  for (guint i = 0; i < urls->len; ++i) {
    gchar *call = g_strdup_printf(
        "{\"type\":\"call\",\"callId\":\"c%u\",\"plugin\":\"Nuvrel\",\"method\":\"saveVideo\","
        "\"options\":{\"url\":\"%s\",\"album\":\"%s\",\"filename\":\"video-%u.mp4\"}}",
        i, (const char *)g_ptr_array_index(urls, i), argv[3], i);
    nuvrel_host_post(host, call, strlen(call));
    g_free(call);
  }
  while (run.ended < run.expected) g_main_context_iteration(context, TRUE);
  const double wall = (double)(g_get_monotonic_time() - start) / 1e6;

  g_source_destroy(timer);
  g_source_unref(timer);
  nuvrel_host_free(host);

  double all[3], ends[3];
  summarize(run.gaps, all);
  summarize(run.endGaps, ends);
  printf("{\"max_gap_ms\": %.3f, \"p99_gap_ms\": %.3f, \"median_gap_ms\": %.3f, \"max_gap_after_first_end_ms\": %.3f, "
         "\"p99_gap_after_first_end_ms\": %.3f, \"ticks\": %u, \"saved\": %d, \"downloads\": %d, \"wall\": %.3f}\n",
         all[0], all[1], all[2], ends[0], ends[1], run.gaps->len + 1, run.saved, run.expected, wall);
  g_array_free(run.gaps, TRUE);
  g_array_free(run.endGaps, TRUE);
  g_ptr_array_free(urls, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return run.saved == run.expected ? 0 : 1;
}
