// utils_internal.h: what the library's own sources share of utils beyond
// utils.h (it is not installed): the whole write of bytes to a descriptor,
// for the replacements of files and the record store's write-back as for
// what the menu engine writes to the terminal.
//
// It owns nothing and ends nothing: the caller reports a failure with its
// object and strerror(result).
#ifndef KAVEL_UTILS_INTERNAL_H
#define KAVEL_UTILS_INTERNAL_H

#include <stddef.h>

// Writes all size bytes of p to fd, again after an interruption (EINTR) and
// after a short write: 0, or the errno value of the write that failed.
int UtilsWriteAll(int fd, const void *p, size_t size);

#endif // KAVEL_UTILS_INTERNAL_H
