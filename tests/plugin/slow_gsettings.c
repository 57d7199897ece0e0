// Preloaded into the teardown test's processes: gsettings (and nothing else) takes a second before
// it starts, as on a desktop whose settings service is slow to answer.
#define _GNU_SOURCE
#include <errno.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void slowGsettings(void)
{
    if (strcmp(program_invocation_short_name, "gsettings") == 0)
        sleep(1);
}
