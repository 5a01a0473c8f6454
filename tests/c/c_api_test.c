/* Uses kestrix.h from C99 as a client program would. */
#include <stdio.h>
#include <string.h>

#include "kestrix.h"

static int failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(void) {
    CHECK(strcmp(kestrix_version(), "0.2.0") == 0);
    CHECK(kestrix_last_error() != NULL);
    CHECK(strcmp(kestrix_last_error(), "") == 0);
    CHECK(KESTRIX_SLOT(2) == 258);
    CHECK(KESTRIX_ALL == 512);
    CHECK(KESTRIX_EDGE_BOTH == (KESTRIX_EDGE_RISING | KESTRIX_EDGE_FALLING));
    if (failures == 0) printf("c_api_test: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
