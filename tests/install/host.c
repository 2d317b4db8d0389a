/* The smallest host, in C89: initialise in a working directory, check the
 * workspace, tear down.  Prints "version 2.2 init R temp T destroy D". */
#define _POSIX_C_SOURCE 200112L
#include <kestrune/kestrune.h>
#include <kestrune/kestrune_host.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
    void* window;
    uint32_t version, init, destroy;
    char temp[600];
    struct stat st;
    int has_temp;
    if (argc != 2 || strlen(argv[1]) + sizeof "temp/" > sizeof temp) return 2;
    version = KE_GetVersion();
    window = kh_window_create();
    init = KE_InitialObjects(window, argv[1]);
    strcpy(temp, argv[1]);
    strcat(temp, "temp/");
    has_temp = stat(temp, &st) == 0 && S_ISDIR(st.st_mode);
    destroy = KE_DestroyObjects();
    kh_window_destroy(window);
    printf("version %u.%u init %u temp %d destroy %u\n", (unsigned)(version >> 16), (unsigned)(version & 0xFFFF),
           (unsigned)init, has_temp, (unsigned)destroy);
    return version == KE_VERSION && init == KE_OK ? 0 : 1;
}
