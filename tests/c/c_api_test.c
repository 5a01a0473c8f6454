/* Uses kestrix.h from C99 as a client program would. */
#include <stdio.h>
#include <string.h>

#include "kestrix.h"

/* Counts failed checks over the whole run; main turns it into the exit status. */
static int failures = 0;

/* Records a failure and carries on, so one run reports every failing check. The do/while wrapper
   makes the macro a single statement that takes a semicolon, even in an if without braces. */
#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

int main(void) {
    const char *version = kestrix_version();
    const char *last = kestrix_last_error();

    CHECK(version != NULL && strcmp(version, "0.2.0") == 0);
    CHECK(kestrix_version() == version); /* static text */
    CHECK(last != NULL && last[0] == '\0');

    /* These values are compiled into client programs, so renumbering one in the header would break
       programs already built. */
    CHECK(KESTRIX_OK == 0);
    CHECK(KESTRIX_ERR_IO == -1 && KESTRIX_ERR_TIMEOUT == -2 && KESTRIX_ERR_PROTOCOL == -3);
    CHECK(KESTRIX_ERR_AT == -4 && KESTRIX_ERR_PARSE == -5 && KESTRIX_ERR_INVALID_ARGUMENT == -6);
    CHECK(KESTRIX_ERR_DEVICE == -7 && KESTRIX_ERR_INTERNAL == -8 && KESTRIX_ERR_BUSY == -9);

    CHECK(KESTRIX_EDGE_RISING == 1 && KESTRIX_EDGE_FALLING == 2);
    /* The two edges are separate bits, so 1 | 2 gives 3 for both. */
    CHECK(KESTRIX_EDGE_BOTH == (KESTRIX_EDGE_RISING | KESTRIX_EDGE_FALLING));
    CHECK(KESTRIX_SLOT(0) == 256 && KESTRIX_SLOT(1) == 257 && KESTRIX_SLOT(2) == 258);
    CHECK(KESTRIX_SLOT(1 + 1) == 258); /* the argument is parenthesised */
    CHECK(KESTRIX_ALL == 512);

    if (failures == 0) printf("c_api_test: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
