/* A host preparing a TM2D gradient run: it creates the plans of the chain
 * material preparation -> source preparation -> forward and adjoint ->
 * source vector-Jacobian product, and prints the workspace each needs. */
#include <stdio.h>
#include <string.h>

#include "zivoved_A.h"

static murv_native_plan_config survey_config(uint32_t operation) {
    murv_native_plan_config c;
    memset(&c, 0, sizeof c);
    c.abi_version = MURV_NATIVE_ABI_VERSION;
    c.struct_size = (int32_t)sizeof c;
    c.ndim = 2;
    c.operation = operation;
    c.dtype = MURV_DTYPE_FLOAT32;
    c.accuracy = 4;
    c.flags = MURV_FLAG_EPSILON_REQUIRES_GRAD | MURV_FLAG_SIGMA_REQUIRES_GRAD;
    c.nt = 600;
    c.n_shots = 4;
    c.ny = 200;
    c.nx = 300;
    c.n_sources_per_shot = 1;
    c.n_receivers_per_shot = 100;
    c.step_ratio = 4;
    c.step_offset = 0;
    c.pml_bounds[0] = 20; /* interior rows [20, 180), columns [20, 280) */
    c.pml_bounds[1] = 20;
    c.pml_bounds[2] = 180;
    c.pml_bounds[3] = 280;
    c.inv_spacing[0] = 1.0 / 5.0;
    c.inv_spacing[1] = 1.0 / 5.0;
    c.dt = 8e-9;
    c.n_cells = c.ny * c.nx; /* material elements, and cells of one shot */
    c.source_scale = 1.0;
    return c;
}

static int report(const char *what, uint32_t operation) {
    murv_native_plan_config config = survey_config(operation);
    murv_native_plan plan = NULL;
    struct murv_native_workspace_requirements req;
    murv_native_status status = murv_native_plan_create(&config, &plan);
    uint32_t i;
    unsigned long long total = 0;
    if (status != MURV_NATIVE_OK) {
        fprintf(stderr, "%s: plan refused: %s\n", what, murv_native_status_string(status));
        return 1;
    }
    memset(&req, 0, sizeof req);
    req.abi_version = MURV_NATIVE_ABI_VERSION;
    req.struct_size = (int32_t)sizeof req;
    status = murv_native_workspace_requirements(plan, &req);
    murv_native_plan_destroy(plan);
    if (status != MURV_NATIVE_OK) {
        fprintf(stderr, "%s: %s\n", what, murv_native_status_string(status));
        return 1;
    }
    printf("%-26s operation %u: %u workspace buffer(s)", what, operation, req.buffer_count);
    for (i = 0; i < req.buffer_count; ++i) total += req.buffer_bytes[i];
    printf(", %.1f MiB in all\n", (double)total / (1024.0 * 1024.0));
    for (i = 0; i < req.buffer_count; ++i) {
        if (req.buffer_bytes[i] != 0) {
            printf("    buffer %u: %llu bytes\n", i, (unsigned long long)req.buffer_bytes[i]);
        }
    }
    return 0;
}

int main(void) {
    int failures = 0;
    printf("zivoved_A native ABI %d: TM2D gradient run, 4 shots of 200 x 300 cells, float\n",
           murv_native_abi_version());
    failures += report("material preparation", MURV_NATIVE_OP_PREPARE_MATERIAL);
    failures += report("source preparation", MURV_NATIVE_OP_PREPARE_SOURCE);
    failures += report("forward and adjoint", MURV_NATIVE_OP_VJP);
    failures += report("source gradient", MURV_NATIVE_OP_SOURCE_VJP);
    return failures == 0 ? 0 : 1;
}
