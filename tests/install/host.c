/* The smallest host: initialise in a working directory, check the workspace,
 * tear down.  Prints "init R temp T destroy D". */
#include <kestrune.h>
#include <kestrune_host.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* window = kh_window_create();
    unsigned init = KE_InitialObjects(window, argv[1]);
    char temp[600];
    snprintf(temp, sizeof temp, "%stemp/", argv[1]);
    struct stat st;
    int has_temp = stat(temp, &st) == 0 && S_ISDIR(st.st_mode);
    unsigned destroy = KE_DestroyObjects();
    kh_window_destroy(window);
    printf("init %u temp %d destroy %u\n", init, has_temp, destroy);
    return 0;
}
