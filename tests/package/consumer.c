/* Built against an installed kestrix_ffi: header found, library linked and loaded. */
#include <stdio.h>
#include <string.h>

#include <kestrix.h>

int main(void) {
    if (strcmp(kestrix_version(), "0.2.0") != 0) {
        fprintf(stderr, "consumer: version %s\n", kestrix_version());
        return 1;
    }
    if (strcmp(kestrix_last_error(), "") != 0) {
        fprintf(stderr, "consumer: last error before any call: %s\n", kestrix_last_error());
        return 1;
    }
    printf("consumer: kestrix_ffi %s\n", kestrix_version());
    return 0;
}
