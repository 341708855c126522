/* SPDX-License-Identifier: MIT */
/* An app built against 1.0's header (nuvrel/nuvrel.h beside this file) and linked with the
 * current libnuvrel: what it saw, for a test that links it. No type of the header crosses here. */
#ifndef NUVREL_TESTS_ONEZEROAPP_H
#define NUVREL_TESTS_ONEZEROAPP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a host with the options the app fills, saves `url` as album/filename, waits for the
 * download's end and takes the host down. 0 when it got that far, with the last message in
 * `answer` (a NUL-terminated JSON text); else a negative number and what failed in `answer`. */
int one_zero_app_save(const char *url, const char *album, const char *filename, const char *data_dir,
                      const char *library_dir, char *answer, size_t answer_size);

/* The error text of a host made with max_transfers, the last field of 1.0's options, out of
 * range (the caller frees it with free()); NULL when the host was made. */
char *one_zero_app_error_of_last_field(const char *data_dir, const char *library_dir);

/* NUVREL_CHECK_VERSION(1, 0, 0) and NUVREL_VERSION_MAJOR of the header it was built with. */
int one_zero_app_header_check(void);
int one_zero_app_header_major(void);

/* How many log lines reached the app's on_log in one_zero_app_save. */
size_t one_zero_app_log_lines(void);

#ifdef __cplusplus
}
#endif

#endif /* NUVREL_TESTS_ONEZEROAPP_H */
