// Workspace requirements of a plan.
#include <algorithm>
#include <cstring>

#include "common/checked.hpp"
#include "common/shot_accumulator_rule.hpp"
#include "native/header.hpp"
#include "native/sizes.hpp"

namespace murv {

std::optional<std::int64_t> cells_per_shot(const murv_native_plan_config& c) {
    // Every product is checked, so a block too large for int64 yields nullopt instead of wrapping.
    if (c.ndim == 3) return checked_product({c.nz, c.ny, c.nx});
    return checked_product({c.ny, c.nx});
}

// Example: ny 100, nx 200, a 4-byte dtype and 3 shots give 20000 cells, 80000 bytes per shot and
// 240000 bytes in all.
std::optional<std::int64_t> field_bytes(const murv_native_plan_config& c) {
    const auto cells = cells_per_shot(c);
    if (!cells) return std::nullopt;
    const auto cell_bytes = checked_mul(*cells, element_size(c));
    if (!cell_bytes) return std::nullopt;
    return checked_mul(c.n_shots, *cell_bytes);
}

namespace {

__extension__ typedef __int128 wide_int;

// Cells outside the interior of one axis, plus one: n + p0 - max(p1 - 1, p0),
// evaluated exactly as n - max(p1 - 1 - p0, 0).
std::optional<std::int64_t> boundary_extent(std::int64_t n, std::int64_t p0, std::int64_t p1) {
    // p1 - 1 - p0 is formed in 128 bits, so extreme int64 bounds cannot overflow. Example: n 100,
    // p0 10, p1 90 gives an excess of 79 and an extent of 21; when p1 - 1 is not above p0, the
    // excess is 0 and the extent is n.
    const wide_int excess = std::max<wide_int>(static_cast<wide_int>(p1) - 1 - p0, 0);
    const wide_int extent = n - excess;
    // The value is narrowed back to int64 only after this range check.
    if (extent < INT64_MIN || extent > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(extent);
}

// Boundary buffer of the external EM3D adjoint:
// 4 e n_shots (nz ny Px + nz nx Py + ny nx Pz).
std::optional<std::int64_t> em3d_boundary_bytes(const murv_native_plan_config& c) {
    const std::int64_t* p = c.pml_bounds;  // z0, y0, x0, z1, y1, x1
    const auto pz = boundary_extent(c.nz, p[0], p[3]);
    const auto py = boundary_extent(c.ny, p[1], p[4]);
    const auto px = boundary_extent(c.nx, p[2], p[5]);
    if (!pz || !py || !px) return std::nullopt;
    // Each face term multiplies the two other axes by that axis's extent; nz = ny = nx = 10 with
    // every extent 3 gives 300 per face and 900 in all.
    const auto fx = checked_product({c.nz, c.ny, *px});
    const auto fy = checked_product({c.nz, c.nx, *py});
    const auto fz = checked_product({c.ny, c.nx, *pz});
    if (!fx || !fy || !fz) return std::nullopt;
    const auto s1 = checked_add(*fx, *fy);
    if (!s1) return std::nullopt;
    const auto faces = checked_add(*s1, *fz);
    if (!faces) return std::nullopt;
    // Example: those 900 face cells with a 4-byte dtype and 2 shots give 4 * 4 * 2 * 900 = 28800
    // bytes.
    return checked_product({4, element_size(c), c.n_shots, *faces});
}

}  // namespace

bool fill_requirements(const murv_native_plan_config& c, struct murv_native_workspace_requirements& r) {
    // Every byte count is zeroed first, so a buffer the operation does not name reports 0 and no
    // stale size survives a failed call.
    r.buffer_count = 0;
    r.alignment = MURV_NATIVE_WORKSPACE_ALIGNMENT;
    std::memset(r.buffer_bytes, 0, sizeof r.buffer_bytes);

    const bool reverse_op = c.operation >= MURV_NATIVE_OP_VJP && c.operation <= MURV_NATIVE_OP_SECOND_VJP;
    // Forward and preparation operations need no workspace; they report zero buffers and succeed.
    if (!reverse_op || (c.ndim != 2 && c.ndim != 3)) return true;

    const auto d_opt = field_bytes(c);
    if (!d_opt) return false;
    const std::int64_t d = *d_opt;
    bool fits = true;
    // times yields k field arrays; on overflow it clears fits and returns 0, so the switch still
    // finishes and the caller sees false.
    auto times = [&](std::int64_t k) -> std::uint64_t {
        const auto v = checked_mul(k, d);
        if (!v) fits = false;
        return v ? static_cast<std::uint64_t>(*v) : 0;
    };
    // when yields one field array only if a flag of the mask is set.
    auto when = [&](std::uint32_t mask) -> std::uint64_t {
        return (c.flags & mask) ? static_cast<std::uint64_t>(d) : 0;
    };
    std::uint64_t* b = r.buffer_bytes;
    // A buffer count is one past the highest buffer the operation names.
    auto through = [](unsigned last) -> std::uint32_t { return last + 1; };

    if (c.ndim == 2) {
        switch (c.operation) {
        case MURV_NATIVE_OP_VJP:
            // The count reaches the highest gradient buffer that may be asked for: sigma's if its
            // gradient is wanted, else epsilon's, else only the adjoint work; a lower gradient
            // buffer inside the count stays 0 when its flag is clear.
            r.buffer_count = (c.flags & MURV_FLAG_SIGMA_REQUIRES_GRAD)
                                 ? through(MURV_WORKSPACE_TM2D_V1_GRAD_SIGMA_PER_SHOT)
                             : (c.flags & MURV_FLAG_EPSILON_REQUIRES_GRAD)
                                 ? through(MURV_WORKSPACE_TM2D_V1_GRAD_EPSILON_PER_SHOT)
                                 : through(MURV_WORKSPACE_TM2D_V1_ADJOINT_WORK);
            // Example: a 240000-byte field gives 960000 bytes of adjoint work.
            b[MURV_WORKSPACE_TM2D_V1_ADJOINT_WORK] = times(4);
            b[MURV_WORKSPACE_TM2D_V1_GRAD_EPSILON_PER_SHOT] = when(MURV_FLAG_EPSILON_REQUIRES_GRAD);
            b[MURV_WORKSPACE_TM2D_V1_GRAD_SIGMA_PER_SHOT] = when(MURV_FLAG_SIGMA_REQUIRES_GRAD);
            break;
        case MURV_NATIVE_OP_JVP:
            r.buffer_count = through(MURV_WORKSPACE_TM2D_V2_ADJOINT_WORK_Y);
            b[MURV_WORKSPACE_TM2D_V2_GRAD_DELTA_CA_PER_SHOT] = when(MURV_FLAG_DELTA_CA_REQUIRES_GRAD);
            b[MURV_WORKSPACE_TM2D_V2_GRAD_DELTA_CB_PER_SHOT] = when(MURV_FLAG_DELTA_CB_REQUIRES_GRAD);
            b[MURV_WORKSPACE_TM2D_V2_ADJOINT_WORK_X] = b[MURV_WORKSPACE_TM2D_V2_ADJOINT_WORK_Y] =
                static_cast<std::uint64_t>(d);
            break;
        default:  // MURV_NATIVE_OP_SECOND_VJP
            r.buffer_count = through(MURV_WORKSPACE_TM2D_V3_ADJOINT_WORK_Y);
            // This buffer takes eight field arrays; the others here take one each or, when their
            // flag is clear, none.
            b[MURV_WORKSPACE_TM2D_V3_UNUSED_WORK] = times(8);
            b[MURV_WORKSPACE_TM2D_V3_GRAD_CA_PER_SHOT] = when(MURV_FLAG_EPSILON_REQUIRES_GRAD);
            b[MURV_WORKSPACE_TM2D_V3_GRAD_CB_PER_SHOT] = when(MURV_FLAG_SIGMA_REQUIRES_GRAD);
            b[MURV_WORKSPACE_TM2D_V3_GRAD_DELTA_CA_PER_SHOT] = b[MURV_WORKSPACE_TM2D_V3_GRAD_DELTA_CB_PER_SHOT] =
                b[MURV_WORKSPACE_TM2D_V3_COUPLING_WORK] = b[MURV_WORKSPACE_TM2D_V3_ADJOINT_WORK_X] =
                    b[MURV_WORKSPACE_TM2D_V3_ADJOINT_WORK_Y] = static_cast<std::uint64_t>(d);
            break;
        }
        // In TM2D only times can overflow, since d itself already fits.
        return fits;
    }

    // EM3D: a per-shot accumulator only for several shots and an unbatched gradient.
    auto per_shot = [&](std::uint32_t grad_mask, std::uint32_t batched_mask) -> std::uint64_t {
        return shot_accumulator_required(c, grad_mask, batched_mask) ? static_cast<std::uint64_t>(d) : 0;
    };
    // The CA per-shot accumulators follow the CA batching flag and the CB ones the CB flag, for
    // the direct and the delta gradients alike.
    const std::uint64_t s_ca = per_shot(MURV_FLAG_EPSILON_REQUIRES_GRAD, MURV_FLAG_CA_BATCHED);
    const std::uint64_t s_cb = per_shot(MURV_FLAG_SIGMA_REQUIRES_GRAD, MURV_FLAG_CB_BATCHED);
    const std::uint64_t s_dca = per_shot(MURV_FLAG_DELTA_CA_REQUIRES_GRAD, MURV_FLAG_CA_BATCHED);
    const std::uint64_t s_dcb = per_shot(MURV_FLAG_DELTA_CB_REQUIRES_GRAD, MURV_FLAG_CB_BATCHED);
    const bool external = c.backend == MURV_BACKEND_EXTERNAL;

    switch (c.operation) {
    case MURV_NATIVE_OP_VJP:
        r.buffer_count = through(MURV_WORKSPACE_EM3D_V1_GRAD_SIGMA_PER_SHOT);
        // The external VJP needs only the boundary buffer; the per-shot gradient buffers inside
        // the count stay 0.
        if (external) {
            const auto boundary = em3d_boundary_bytes(c);
            if (!boundary) return false;
            b[MURV_WORKSPACE_EM3D_ADJOINT_WORK] = static_cast<std::uint64_t>(*boundary);
        } else {
            b[MURV_WORKSPACE_EM3D_ADJOINT_WORK] = times(6);
            b[MURV_WORKSPACE_EM3D_V1_GRAD_EPSILON_PER_SHOT] = s_ca;
            b[MURV_WORKSPACE_EM3D_V1_GRAD_SIGMA_PER_SHOT] = s_cb;
        }
        break;
    case MURV_NATIVE_OP_JVP:
        r.buffer_count = through(MURV_WORKSPACE_EM3D_GRAD_DELTA_CB_PER_SHOT);
        if (external) {
            // The external JVP takes twelve field arrays and no per-shot buffers.
            b[MURV_WORKSPACE_EM3D_ADJOINT_WORK] = times(12);
        } else {
            b[MURV_WORKSPACE_EM3D_ADJOINT_WORK] = times(6);
            b[MURV_WORKSPACE_EM3D_GRAD_DELTA_CA_PER_SHOT] = s_dca;
            b[MURV_WORKSPACE_EM3D_GRAD_DELTA_CB_PER_SHOT] = s_dcb;
        }
        break;
    default:  // MURV_NATIVE_OP_SECOND_VJP
        r.buffer_count = through(MURV_WORKSPACE_EM3D_V3_EXTERNAL_7);
        // The external second VJP takes 24 field arrays here plus three further buffers of one
        // each; the native backend takes 6 and no extra buffers.
        b[MURV_WORKSPACE_EM3D_ADJOINT_WORK] = times(external ? 24 : 6);
        b[MURV_WORKSPACE_EM3D_V3_GRAD_CA_PER_SHOT] = s_ca;
        b[MURV_WORKSPACE_EM3D_V3_GRAD_CB_PER_SHOT] = s_cb;
        b[MURV_WORKSPACE_EM3D_GRAD_DELTA_CA_PER_SHOT] = s_dca;
        b[MURV_WORKSPACE_EM3D_GRAD_DELTA_CB_PER_SHOT] = s_dcb;
        if (external) {
            b[MURV_WORKSPACE_EM3D_V3_EXTERNAL_5] = b[MURV_WORKSPACE_EM3D_V3_EXTERNAL_6] =
                b[MURV_WORKSPACE_EM3D_V3_EXTERNAL_7] = static_cast<std::uint64_t>(d);
        }
        break;
    }
    return fits;
}

bool sizes_representable(const murv_native_plan_config& c) {
    // Preparation operations get no field-shaped workspace, so nothing is checked for them.
    if (c.operation > MURV_NATIVE_OP_SECOND_VJP) return true;
    // Checking field_bytes here covers forward plans too, for which fill_requirements returns true
    // without computing any size.
    if (!field_bytes(c)) return false;
    // The scratch record needs no header, because fill_requirements writes only what lies behind
    // it.
    struct murv_native_workspace_requirements scratch;
    return fill_requirements(c, scratch);
}

}  // namespace murv

extern "C" murv_native_status murv_native_workspace_requirements(
    murv_native_plan plan, struct murv_native_workspace_requirements* requirements) {
    if (plan == nullptr || requirements == nullptr) return MURV_NATIVE_INVALID_ARGUMENT;
    if (!murv::header_is(*requirements)) return MURV_NATIVE_ABI_MISMATCH;
    murv_native_plan_config config;
    murv::fill_header(config);
    // The header is filled so get_config accepts the local record; the plan was checked non-null
    // above.
    murv_native_plan_get_config(plan, &config);
    // Plan creation refused every configuration whose sizes overflow.
    murv::fill_requirements(config, *requirements);
    return MURV_NATIVE_OK;
}
