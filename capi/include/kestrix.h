/*
 * kestrix.h: the C interface of the Kestrix host library (kestrix_ffi).
 *
 * Result codes
 *   Every function that can fail returns an int: 0 on success, a negative code
 *   on failure, after which kestrix_last_error() gives the text of the failure.
 *     -1 I/O error        -2 time-out          -3 protocol error
 *     -4 AT command refused (ERROR)            -5 AT answer not understood
 *     -6 invalid argument -7 device fault      -8 internal error in the library
 *     -9 busy (an acquisition is running)
 *   The last-error text is kept per thread and replaced only by a failing call.
 */
#ifndef KESTRIX_H
#define KESTRIX_H

#if defined(_WIN32)
#  if defined(KESTRIX_FFI_BUILD)
#    define KESTRIX_API __declspec(dllexport)
#  else
#    define KESTRIX_API __declspec(dllimport)
#  endif
#else
#  define KESTRIX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRIX_OK 0
#define KESTRIX_ERR_IO (-1)
#define KESTRIX_ERR_TIMEOUT (-2)
#define KESTRIX_ERR_PROTOCOL (-3)
#define KESTRIX_ERR_AT (-4)
#define KESTRIX_ERR_PARSE (-5)
#define KESTRIX_ERR_INVALID_ARGUMENT (-6)
#define KESTRIX_ERR_DEVICE (-7)
#define KESTRIX_ERR_INTERNAL (-8)
#define KESTRIX_ERR_BUSY (-9)

#define KESTRIX_EDGE_RISING 1
#define KESTRIX_EDGE_FALLING 2
#define KESTRIX_EDGE_BOTH 3
#define KESTRIX_SLOT(n) (256 + (n))
#define KESTRIX_ALL 512

/* The library's version text, static; never freed by the caller. */
KESTRIX_API const char *kestrix_version(void);

/* The calling thread's last failure text (UTF-8, never NULL; "" before any
 * failure). Valid until the next failing call on this thread. */
KESTRIX_API const char *kestrix_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIX_H */
