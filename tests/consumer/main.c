/* A host that uses the installed library. */
#include <stdio.h>
#include <string.h>

#include "zivoved_A.h"

int main(void) {
    murv_native_plan_config config;
    murv_native_plan plan = NULL;
    memset(&config, 0, sizeof config);
    config.abi_version = MURV_NATIVE_ABI_VERSION;
    config.struct_size = (int32_t)sizeof config;
    config.ndim = 2;
    config.operation = MURV_NATIVE_OP_VJP;
    config.accuracy = 4;
    config.nt = 1;
    config.n_shots = 1;
    config.ny = 8;
    config.nx = 8;
    config.step_ratio = 1;
    /* Exit code 1 when the library's ABI version differs from the header's; this is checked before
       any plan is created. */
    if (murv_native_abi_version() != MURV_NATIVE_ABI_VERSION) return 1;
    /* Exit code 2 when plan creation fails, and nothing is destroyed in that case. */
    if (murv_native_plan_create(&config, &plan) != MURV_NATIVE_OK) return 2;
    murv_native_plan_destroy(plan);
    /* Prints the text of the OK status once the plan has been made and freed. */
    puts(murv_native_status_string(MURV_NATIVE_OK));
    return 0;
}
