// Slot maps of the buffer set, and the buffer indices of the storage and
// workspace records, per family and operation. Every entry point reads its
// arrays through these names. Each name is bound to the public header's
// constant of the same meaning (MURV_SLOT_*, MURV_STORAGE_*, MURV_WORKSPACE_*),
// so the numbers live in one place, where hosts read them too.
//
// Half namespaces: f01 = forward half of operations 0 and 1, v1 = reverse
// half of operation 1, f23 = forward half of operations 2 and 3, v2 / v3 =
// reverse halves of operations 2 / 3. A slot whose meaning is the same in
// every half it is used in stands at family level.
#pragma once

#include "zivoved_A.h"

namespace murv::slot {

// Preparation operations 4-7, both families.
namespace prep {
// Preparation constants carry no family prefix, so these names serve the preparation entry points
// of both TM2D and EM3D. An entry point that needs a per-family slot must use tm or em instead.
inline constexpr int epsilon = MURV_SLOT_PREP_EPSILON;
inline constexpr int sigma = MURV_SLOT_PREP_SIGMA;
inline constexpr int mu = MURV_SLOT_PREP_MU;
// These ca, cb and cq are bound to the preparation constants, which are separate from tm::ca and
// em::ca. Whether a preparation slot equals a propagation slot depends on the header's numbers,
// not on these names.
inline constexpr int ca = MURV_SLOT_PREP_CA;
inline constexpr int cb = MURV_SLOT_PREP_CB;
inline constexpr int cq = MURV_SLOT_PREP_CQ;
// The delta_* names pair one to one with epsilon, sigma, ca and cb above. mu and cq have no delta
// partner here.
inline constexpr int delta_epsilon = MURV_SLOT_PREP_DELTA_EPSILON;
inline constexpr int delta_sigma = MURV_SLOT_PREP_DELTA_SIGMA;
inline constexpr int delta_ca = MURV_SLOT_PREP_DELTA_CA;
inline constexpr int delta_cb = MURV_SLOT_PREP_DELTA_CB;
inline constexpr int source_amplitudes = MURV_SLOT_PREP_SOURCE_AMPLITUDES;
inline constexpr int source_locations = MURV_SLOT_PREP_SOURCE_LOCATIONS;
inline constexpr int prepared_source = MURV_SLOT_PREP_PREPARED_SOURCE;
// This grad_prepared_source is its own constant, apart from tm::v1::grad_prepared_source and
// em::v1::grad_prepared_source. Preparation code reads this one.
inline constexpr int grad_prepared_source = MURV_SLOT_PREP_GRAD_PREPARED_SOURCE;
inline constexpr int grad_source_amplitudes = MURV_SLOT_PREP_GRAD_SOURCE_AMPLITUDES;
inline constexpr int grad_epsilon = MURV_SLOT_PREP_GRAD_EPSILON;
inline constexpr int grad_sigma = MURV_SLOT_PREP_GRAD_SIGMA;
}  // namespace prep

// TM2D, operations 0-3.
namespace tm {
// Each family-level TM2D name means the same in every half of operations 0-3 that uses it. One
// constant therefore serves forward and reverse halves alike.
inline constexpr int ca = MURV_SLOT_TM2D_CA;
inline constexpr int cb = MURV_SLOT_TM2D_CB;
inline constexpr int cq = MURV_SLOT_TM2D_CQ;
inline constexpr int prepared_source = MURV_SLOT_TM2D_PREPARED_SOURCE;
// TM2D keeps one E component and two H components. Each psi_* name joins a field with the axis in
// its name, and the _sc and lambda0_ sets below keep this same order of psi slots.
inline constexpr int ey = MURV_SLOT_TM2D_EY;
inline constexpr int hx = MURV_SLOT_TM2D_HX;
inline constexpr int hz = MURV_SLOT_TM2D_HZ;
inline constexpr int psi_hz_x = MURV_SLOT_TM2D_PSI_HZ_X;
inline constexpr int psi_hx_y = MURV_SLOT_TM2D_PSI_HX_Y;
inline constexpr int psi_ey_y = MURV_SLOT_TM2D_PSI_EY_Y;
inline constexpr int psi_ey_x = MURV_SLOT_TM2D_PSI_EY_X;
// A single disp_state goes with the single E component, whereas em keeps one per E component.
inline constexpr int disp_a = MURV_SLOT_TM2D_DISP_A;
inline constexpr int disp_b = MURV_SLOT_TM2D_DISP_B;
inline constexpr int disp_c = MURV_SLOT_TM2D_DISP_C;
inline constexpr int disp_state = MURV_SLOT_TM2D_DISP_STATE;
inline constexpr int ey_prev = MURV_SLOT_TM2D_EY_PREV;
// Coefficient slots run y then x, and each axis has a plain and an _h variant. The em set puts z
// ahead of both.
inline constexpr int ay = MURV_SLOT_TM2D_AY;
inline constexpr int by = MURV_SLOT_TM2D_BY;
inline constexpr int ay_h = MURV_SLOT_TM2D_AY_H;
inline constexpr int by_h = MURV_SLOT_TM2D_BY_H;
inline constexpr int ax = MURV_SLOT_TM2D_AX;
inline constexpr int bx = MURV_SLOT_TM2D_BX;
inline constexpr int ax_h = MURV_SLOT_TM2D_AX_H;
inline constexpr int bx_h = MURV_SLOT_TM2D_BX_H;
inline constexpr int ky = MURV_SLOT_TM2D_KY;
inline constexpr int ky_h = MURV_SLOT_TM2D_KY_H;
inline constexpr int kx = MURV_SLOT_TM2D_KX;
inline constexpr int kx_h = MURV_SLOT_TM2D_KX_H;
inline constexpr int source_locations = MURV_SLOT_TM2D_SOURCE_LOCATIONS;
inline constexpr int receiver_locations = MURV_SLOT_TM2D_RECEIVER_LOCATIONS;
// The _sc list below repeats the field and psi names above one for one. A field added above has no
// _sc twin until one is added there.
inline constexpr int delta_ca = MURV_SLOT_TM2D_DELTA_CA;
inline constexpr int delta_cb = MURV_SLOT_TM2D_DELTA_CB;
inline constexpr int delta_prepared_source = MURV_SLOT_TM2D_DELTA_PREPARED_SOURCE;
inline constexpr int ey_sc = MURV_SLOT_TM2D_EY_SC;
inline constexpr int hx_sc = MURV_SLOT_TM2D_HX_SC;
inline constexpr int hz_sc = MURV_SLOT_TM2D_HZ_SC;
inline constexpr int psi_hz_x_sc = MURV_SLOT_TM2D_PSI_HZ_X_SC;
inline constexpr int psi_hx_y_sc = MURV_SLOT_TM2D_PSI_HX_Y_SC;
inline constexpr int psi_ey_y_sc = MURV_SLOT_TM2D_PSI_EY_Y_SC;
inline constexpr int psi_ey_x_sc = MURV_SLOT_TM2D_PSI_EY_X_SC;
// grad_delta_ca and grad_delta_cb sit at family level in both tm and em.
// grad_delta_prepared_source differs: tm splits it between v2 and v3, while em keeps it at family
// level.
inline constexpr int grad_delta_ca = MURV_SLOT_TM2D_GRAD_DELTA_CA;
inline constexpr int grad_delta_cb = MURV_SLOT_TM2D_GRAD_DELTA_CB;
// The TM lambda0_* set stands at family level and follows the forward order: ey, hx, hz, then the
// four psi slots in the order listed above.
inline constexpr int lambda0_ey = MURV_SLOT_TM2D_LAMBDA0_EY;
inline constexpr int lambda0_hx = MURV_SLOT_TM2D_LAMBDA0_HX;
inline constexpr int lambda0_hz = MURV_SLOT_TM2D_LAMBDA0_HZ;
inline constexpr int lambda0_psi_hz_x = MURV_SLOT_TM2D_LAMBDA0_PSI_HZ_X;
inline constexpr int lambda0_psi_hx_y = MURV_SLOT_TM2D_LAMBDA0_PSI_HX_Y;
inline constexpr int lambda0_psi_ey_y = MURV_SLOT_TM2D_LAMBDA0_PSI_EY_Y;
inline constexpr int lambda0_psi_ey_x = MURV_SLOT_TM2D_LAMBDA0_PSI_EY_X;

namespace f01 {
// The forward halves of 0/1 and of 2/3 bind receiver_amplitudes to different constants. Code
// serving both must pick f01 or f23 by operation rather than assume a single slot.
inline constexpr int receiver_amplitudes = MURV_SLOT_TM2D_F01_RECEIVER_AMPLITUDES;
}
namespace f23 {
// The 2/3 forward half has two receiver slots, an _sc one and a plain one, and each is bound to
// its own constant.
inline constexpr int receiver_amplitudes_sc = MURV_SLOT_TM2D_F23_RECEIVER_AMPLITUDES_SC;
inline constexpr int receiver_amplitudes = MURV_SLOT_TM2D_F23_RECEIVER_AMPLITUDES;
}
// The adjoint set of operations 1 and 2 (and the first adjoint set of 3).
namespace adjoint {
// The adjoint slots mirror the forward field and psi names with a lambda_ prefix, in the same
// order. Operation 3 also has v3::lambda1_* and the family-level lambda0_* beside these.
inline constexpr int lambda_ey = MURV_SLOT_TM2D_LAMBDA_EY;
inline constexpr int lambda_hx = MURV_SLOT_TM2D_LAMBDA_HX;
inline constexpr int lambda_hz = MURV_SLOT_TM2D_LAMBDA_HZ;
inline constexpr int lambda_psi_hz_x = MURV_SLOT_TM2D_LAMBDA_PSI_HZ_X;
inline constexpr int lambda_psi_hx_y = MURV_SLOT_TM2D_LAMBDA_PSI_HX_Y;
inline constexpr int lambda_psi_ey_y = MURV_SLOT_TM2D_LAMBDA_PSI_EY_Y;
inline constexpr int lambda_psi_ey_x = MURV_SLOT_TM2D_LAMBDA_PSI_EY_X;
}  // namespace adjoint
namespace v1 {
// The v1 gradients are constants of their own. They are apart from prep's grad_epsilon, grad_sigma
// and grad_prepared_source, and from v3's grad_receiver_amplitudes and grad_prepared_source.
inline constexpr int grad_receiver_amplitudes = MURV_SLOT_TM2D_V1_GRAD_RECEIVER_AMPLITUDES;
inline constexpr int grad_prepared_source = MURV_SLOT_TM2D_V1_GRAD_PREPARED_SOURCE;
inline constexpr int grad_epsilon = MURV_SLOT_TM2D_V1_GRAD_EPSILON;
inline constexpr int grad_sigma = MURV_SLOT_TM2D_V1_GRAD_SIGMA;
}  // namespace v1
namespace v2 {
// v2 and v3 both name grad_receiver_amplitudes_sc and grad_delta_prepared_source but bind them to
// different constants. Code for one half must not read the other half's names.
inline constexpr int grad_receiver_amplitudes_sc = MURV_SLOT_TM2D_V2_GRAD_RECEIVER_AMPLITUDES_SC;
inline constexpr int grad_delta_prepared_source = MURV_SLOT_TM2D_V2_GRAD_DELTA_PREPARED_SOURCE;
}  // namespace v2
namespace v3 {
inline constexpr int grad_receiver_amplitudes_sc = MURV_SLOT_TM2D_V3_GRAD_RECEIVER_AMPLITUDES_SC;
// The lambda1_* names repeat the adjoint field and psi names one for one, in the same order. A
// field added to the adjoint set needs a lambda1_ twin here as well.
inline constexpr int lambda1_ey = MURV_SLOT_TM2D_V3_LAMBDA1_EY;
inline constexpr int lambda1_hx = MURV_SLOT_TM2D_V3_LAMBDA1_HX;
inline constexpr int lambda1_hz = MURV_SLOT_TM2D_V3_LAMBDA1_HZ;
inline constexpr int lambda1_psi_hz_x = MURV_SLOT_TM2D_V3_LAMBDA1_PSI_HZ_X;
inline constexpr int lambda1_psi_hx_y = MURV_SLOT_TM2D_V3_LAMBDA1_PSI_HX_Y;
inline constexpr int lambda1_psi_ey_y = MURV_SLOT_TM2D_V3_LAMBDA1_PSI_EY_Y;
inline constexpr int lambda1_psi_ey_x = MURV_SLOT_TM2D_V3_LAMBDA1_PSI_EY_X;
inline constexpr int grad_delta_prepared_source = MURV_SLOT_TM2D_V3_GRAD_DELTA_PREPARED_SOURCE;
// grad_ca and grad_cb exist only in v3, beside the family-level grad_delta_ca and grad_delta_cb.
inline constexpr int grad_ca = MURV_SLOT_TM2D_V3_GRAD_CA;
inline constexpr int grad_cb = MURV_SLOT_TM2D_V3_GRAD_CB;
// TM's v3 binds grad_receiver_amplitudes and grad_prepared_source to its own constants, not to
// v1's. em's v3 names no grad_receiver_amplitudes at all.
inline constexpr int grad_receiver_amplitudes = MURV_SLOT_TM2D_V3_GRAD_RECEIVER_AMPLITUDES;
inline constexpr int grad_prepared_source = MURV_SLOT_TM2D_V3_GRAD_PREPARED_SOURCE;
}  // namespace v3
}  // namespace tm

// EM3D, operations 0-3.
namespace em {
// The EM3D family level follows the same scheme as tm, extended to three E and three H components.
// It has twelve psi slots, two per component.
inline constexpr int ca = MURV_SLOT_EM3D_CA;
inline constexpr int cb = MURV_SLOT_EM3D_CB;
inline constexpr int cq = MURV_SLOT_EM3D_CQ;
inline constexpr int prepared_source = MURV_SLOT_EM3D_PREPARED_SOURCE;
inline constexpr int ex = MURV_SLOT_EM3D_EX;
inline constexpr int ey = MURV_SLOT_EM3D_EY;
inline constexpr int ez = MURV_SLOT_EM3D_EZ;
inline constexpr int hx = MURV_SLOT_EM3D_HX;
inline constexpr int hy = MURV_SLOT_EM3D_HY;
inline constexpr int hz = MURV_SLOT_EM3D_HZ;
// The forward psi slots list the E-update memories first, two per E component, then the H-update
// ones. The _sc set below keeps this order.
inline constexpr int psi_ex_y = MURV_SLOT_EM3D_PSI_EX_Y;
inline constexpr int psi_ex_z = MURV_SLOT_EM3D_PSI_EX_Z;
inline constexpr int psi_ey_z = MURV_SLOT_EM3D_PSI_EY_Z;
inline constexpr int psi_ey_x = MURV_SLOT_EM3D_PSI_EY_X;
inline constexpr int psi_ez_x = MURV_SLOT_EM3D_PSI_EZ_X;
inline constexpr int psi_ez_y = MURV_SLOT_EM3D_PSI_EZ_Y;
inline constexpr int psi_hx_z = MURV_SLOT_EM3D_PSI_HX_Z;
inline constexpr int psi_hx_y = MURV_SLOT_EM3D_PSI_HX_Y;
inline constexpr int psi_hy_x = MURV_SLOT_EM3D_PSI_HY_X;
inline constexpr int psi_hy_z = MURV_SLOT_EM3D_PSI_HY_Z;
inline constexpr int psi_hz_y = MURV_SLOT_EM3D_PSI_HZ_Y;
inline constexpr int psi_hz_x = MURV_SLOT_EM3D_PSI_HZ_X;
// One disp_a, disp_b and disp_c set is named for all three disp_state components.
inline constexpr int disp_a = MURV_SLOT_EM3D_DISP_A;
inline constexpr int disp_b = MURV_SLOT_EM3D_DISP_B;
inline constexpr int disp_c = MURV_SLOT_EM3D_DISP_C;
inline constexpr int disp_state_x = MURV_SLOT_EM3D_DISP_STATE_X;
inline constexpr int disp_state_y = MURV_SLOT_EM3D_DISP_STATE_Y;
inline constexpr int disp_state_z = MURV_SLOT_EM3D_DISP_STATE_Z;
inline constexpr int ex_prev = MURV_SLOT_EM3D_EX_PREV;
inline constexpr int ey_prev = MURV_SLOT_EM3D_EY_PREV;
inline constexpr int ez_prev = MURV_SLOT_EM3D_EZ_PREV;
// Coefficient slots run z, y, x, and each axis has a plain and an _h variant.
inline constexpr int az = MURV_SLOT_EM3D_AZ;
inline constexpr int bz = MURV_SLOT_EM3D_BZ;
inline constexpr int az_h = MURV_SLOT_EM3D_AZ_H;
inline constexpr int bz_h = MURV_SLOT_EM3D_BZ_H;
inline constexpr int ay = MURV_SLOT_EM3D_AY;
inline constexpr int by = MURV_SLOT_EM3D_BY;
inline constexpr int ay_h = MURV_SLOT_EM3D_AY_H;
inline constexpr int by_h = MURV_SLOT_EM3D_BY_H;
inline constexpr int ax = MURV_SLOT_EM3D_AX;
inline constexpr int bx = MURV_SLOT_EM3D_BX;
inline constexpr int ax_h = MURV_SLOT_EM3D_AX_H;
inline constexpr int bx_h = MURV_SLOT_EM3D_BX_H;
inline constexpr int kz = MURV_SLOT_EM3D_KZ;
inline constexpr int kz_h = MURV_SLOT_EM3D_KZ_H;
inline constexpr int ky = MURV_SLOT_EM3D_KY;
inline constexpr int ky_h = MURV_SLOT_EM3D_KY_H;
inline constexpr int kx = MURV_SLOT_EM3D_KX;
inline constexpr int kx_h = MURV_SLOT_EM3D_KX_H;
inline constexpr int source_locations = MURV_SLOT_EM3D_SOURCE_LOCATIONS;
inline constexpr int receiver_locations = MURV_SLOT_EM3D_RECEIVER_LOCATIONS;
// EM3D keeps grad_delta_prepared_source at family level, so v2 and v3 name the same slot. tm
// instead gives each of those halves its own constant.
inline constexpr int delta_ca = MURV_SLOT_EM3D_DELTA_CA;
inline constexpr int delta_cb = MURV_SLOT_EM3D_DELTA_CB;
inline constexpr int delta_prepared_source = MURV_SLOT_EM3D_DELTA_PREPARED_SOURCE;
// The _sc fields and psi slots repeat the forward ones one for one, in the same order.
inline constexpr int ex_sc = MURV_SLOT_EM3D_EX_SC;
inline constexpr int ey_sc = MURV_SLOT_EM3D_EY_SC;
inline constexpr int ez_sc = MURV_SLOT_EM3D_EZ_SC;
inline constexpr int hx_sc = MURV_SLOT_EM3D_HX_SC;
inline constexpr int hy_sc = MURV_SLOT_EM3D_HY_SC;
inline constexpr int hz_sc = MURV_SLOT_EM3D_HZ_SC;
inline constexpr int psi_ex_y_sc = MURV_SLOT_EM3D_PSI_EX_Y_SC;
inline constexpr int psi_ex_z_sc = MURV_SLOT_EM3D_PSI_EX_Z_SC;
inline constexpr int psi_ey_z_sc = MURV_SLOT_EM3D_PSI_EY_Z_SC;
inline constexpr int psi_ey_x_sc = MURV_SLOT_EM3D_PSI_EY_X_SC;
inline constexpr int psi_ez_x_sc = MURV_SLOT_EM3D_PSI_EZ_X_SC;
inline constexpr int psi_ez_y_sc = MURV_SLOT_EM3D_PSI_EZ_Y_SC;
inline constexpr int psi_hx_z_sc = MURV_SLOT_EM3D_PSI_HX_Z_SC;
inline constexpr int psi_hx_y_sc = MURV_SLOT_EM3D_PSI_HX_Y_SC;
inline constexpr int psi_hy_x_sc = MURV_SLOT_EM3D_PSI_HY_X_SC;
inline constexpr int psi_hy_z_sc = MURV_SLOT_EM3D_PSI_HY_Z_SC;
inline constexpr int psi_hz_y_sc = MURV_SLOT_EM3D_PSI_HZ_Y_SC;
inline constexpr int psi_hz_x_sc = MURV_SLOT_EM3D_PSI_HZ_X_SC;
inline constexpr int grad_delta_prepared_source = MURV_SLOT_EM3D_GRAD_DELTA_PREPARED_SOURCE;
inline constexpr int grad_delta_ca = MURV_SLOT_EM3D_GRAD_DELTA_CA;
inline constexpr int grad_delta_cb = MURV_SLOT_EM3D_GRAD_DELTA_CB;
// Second adjoint set of operation 3; H-update memories first, as in the
// adjoint set.
inline constexpr int lambda0_ex = MURV_SLOT_EM3D_LAMBDA0_EX;
inline constexpr int lambda0_ey = MURV_SLOT_EM3D_LAMBDA0_EY;
inline constexpr int lambda0_ez = MURV_SLOT_EM3D_LAMBDA0_EZ;
inline constexpr int lambda0_hx = MURV_SLOT_EM3D_LAMBDA0_HX;
inline constexpr int lambda0_hy = MURV_SLOT_EM3D_LAMBDA0_HY;
inline constexpr int lambda0_hz = MURV_SLOT_EM3D_LAMBDA0_HZ;
inline constexpr int lambda0_psi_hx_z = MURV_SLOT_EM3D_LAMBDA0_PSI_HX_Z;
inline constexpr int lambda0_psi_hx_y = MURV_SLOT_EM3D_LAMBDA0_PSI_HX_Y;
inline constexpr int lambda0_psi_hy_x = MURV_SLOT_EM3D_LAMBDA0_PSI_HY_X;
inline constexpr int lambda0_psi_hy_z = MURV_SLOT_EM3D_LAMBDA0_PSI_HY_Z;
inline constexpr int lambda0_psi_hz_y = MURV_SLOT_EM3D_LAMBDA0_PSI_HZ_Y;
inline constexpr int lambda0_psi_hz_x = MURV_SLOT_EM3D_LAMBDA0_PSI_HZ_X;
inline constexpr int lambda0_psi_ex_y = MURV_SLOT_EM3D_LAMBDA0_PSI_EX_Y;
inline constexpr int lambda0_psi_ex_z = MURV_SLOT_EM3D_LAMBDA0_PSI_EX_Z;
inline constexpr int lambda0_psi_ey_z = MURV_SLOT_EM3D_LAMBDA0_PSI_EY_Z;
inline constexpr int lambda0_psi_ey_x = MURV_SLOT_EM3D_LAMBDA0_PSI_EY_X;
inline constexpr int lambda0_psi_ez_x = MURV_SLOT_EM3D_LAMBDA0_PSI_EZ_X;
inline constexpr int lambda0_psi_ez_y = MURV_SLOT_EM3D_LAMBDA0_PSI_EZ_Y;

namespace f01 {
// As in tm, f01 and f23 bind receiver_amplitudes to different constants, so the operation decides
// which one to use.
inline constexpr int receiver_amplitudes = MURV_SLOT_EM3D_F01_RECEIVER_AMPLITUDES;
}
namespace f23 {
inline constexpr int receiver_amplitudes_sc = MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES_SC;
inline constexpr int receiver_amplitudes = MURV_SLOT_EM3D_F23_RECEIVER_AMPLITUDES;
}  // namespace f23
// The adjoint set of operations 1 and 2 (lambda1_* in operation 3).
namespace adjoint {
// There are eighteen slots: six fields, then the six H-update psi slots, then the six E-update
// ones.
inline constexpr int lambda_ex = MURV_SLOT_EM3D_LAMBDA_EX;
inline constexpr int lambda_ey = MURV_SLOT_EM3D_LAMBDA_EY;
inline constexpr int lambda_ez = MURV_SLOT_EM3D_LAMBDA_EZ;
inline constexpr int lambda_hx = MURV_SLOT_EM3D_LAMBDA_HX;
inline constexpr int lambda_hy = MURV_SLOT_EM3D_LAMBDA_HY;
inline constexpr int lambda_hz = MURV_SLOT_EM3D_LAMBDA_HZ;
inline constexpr int lambda_psi_hx_z = MURV_SLOT_EM3D_LAMBDA_PSI_HX_Z;
inline constexpr int lambda_psi_hx_y = MURV_SLOT_EM3D_LAMBDA_PSI_HX_Y;
inline constexpr int lambda_psi_hy_x = MURV_SLOT_EM3D_LAMBDA_PSI_HY_X;
inline constexpr int lambda_psi_hy_z = MURV_SLOT_EM3D_LAMBDA_PSI_HY_Z;
inline constexpr int lambda_psi_hz_y = MURV_SLOT_EM3D_LAMBDA_PSI_HZ_Y;
inline constexpr int lambda_psi_hz_x = MURV_SLOT_EM3D_LAMBDA_PSI_HZ_X;
inline constexpr int lambda_psi_ex_y = MURV_SLOT_EM3D_LAMBDA_PSI_EX_Y;
inline constexpr int lambda_psi_ex_z = MURV_SLOT_EM3D_LAMBDA_PSI_EX_Z;
inline constexpr int lambda_psi_ey_z = MURV_SLOT_EM3D_LAMBDA_PSI_EY_Z;
inline constexpr int lambda_psi_ey_x = MURV_SLOT_EM3D_LAMBDA_PSI_EY_X;
inline constexpr int lambda_psi_ez_x = MURV_SLOT_EM3D_LAMBDA_PSI_EZ_X;
inline constexpr int lambda_psi_ez_y = MURV_SLOT_EM3D_LAMBDA_PSI_EZ_Y;
}  // namespace adjoint
namespace v1 {
// As in tm, the v1 gradients are constants apart from prep's grad_epsilon, grad_sigma and
// grad_prepared_source.
inline constexpr int grad_receiver_amplitudes = MURV_SLOT_EM3D_V1_GRAD_RECEIVER_AMPLITUDES;
inline constexpr int grad_prepared_source = MURV_SLOT_EM3D_V1_GRAD_PREPARED_SOURCE;
inline constexpr int grad_epsilon = MURV_SLOT_EM3D_V1_GRAD_EPSILON;
inline constexpr int grad_sigma = MURV_SLOT_EM3D_V1_GRAD_SIGMA;
}  // namespace v1
namespace v2 {
// em's v2 names only grad_receiver_amplitudes_sc. Its grad_delta_prepared_source comes from the
// family level.
inline constexpr int grad_receiver_amplitudes_sc = MURV_SLOT_EM3D_V2_GRAD_RECEIVER_AMPLITUDES_SC;
}
namespace v3 {
// em's v3 has no grad_receiver_amplitudes of its own, unlike tm::v3.
inline constexpr int grad_receiver_amplitudes_sc = MURV_SLOT_EM3D_V3_GRAD_RECEIVER_AMPLITUDES_SC;
inline constexpr int lambda1_ex = MURV_SLOT_EM3D_V3_LAMBDA1_EX;
inline constexpr int lambda1_ey = MURV_SLOT_EM3D_V3_LAMBDA1_EY;
inline constexpr int lambda1_ez = MURV_SLOT_EM3D_V3_LAMBDA1_EZ;
inline constexpr int lambda1_hx = MURV_SLOT_EM3D_V3_LAMBDA1_HX;
inline constexpr int lambda1_hy = MURV_SLOT_EM3D_V3_LAMBDA1_HY;
inline constexpr int lambda1_hz = MURV_SLOT_EM3D_V3_LAMBDA1_HZ;
inline constexpr int lambda1_psi_hx_z = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HX_Z;
inline constexpr int lambda1_psi_hx_y = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HX_Y;
inline constexpr int lambda1_psi_hy_x = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HY_X;
inline constexpr int lambda1_psi_hy_z = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HY_Z;
inline constexpr int lambda1_psi_hz_y = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HZ_Y;
inline constexpr int lambda1_psi_hz_x = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_HZ_X;
inline constexpr int lambda1_psi_ex_y = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EX_Y;
inline constexpr int lambda1_psi_ex_z = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EX_Z;
inline constexpr int lambda1_psi_ey_z = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EY_Z;
inline constexpr int lambda1_psi_ey_x = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EY_X;
inline constexpr int lambda1_psi_ez_x = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EZ_X;
inline constexpr int lambda1_psi_ez_y = MURV_SLOT_EM3D_V3_LAMBDA1_PSI_EZ_Y;
// As in tm, grad_ca and grad_cb are named only in v3.
inline constexpr int grad_ca = MURV_SLOT_EM3D_V3_GRAD_CA;
inline constexpr int grad_cb = MURV_SLOT_EM3D_V3_GRAD_CB;
inline constexpr int grad_prepared_source = MURV_SLOT_EM3D_V3_GRAD_PREPARED_SOURCE;
}  // namespace v3
}  // namespace em

// Highest slot any map uses.
inline constexpr int highest_used = MURV_SLOT_EM3D_LAMBDA0_PSI_EZ_Y;

}  // namespace murv::slot

// Indices into the storage record's buffers.
namespace murv::storage_buffer {
namespace tm {
// Storage indices are unsigned while slot numbers are int. Mixing the two in an arithmetic
// expression converts the int operand to unsigned.
inline constexpr unsigned epsilon_snapshots = MURV_STORAGE_TM2D_EPSILON_SNAPSHOTS;  // operations 0/1
inline constexpr unsigned sigma_snapshots = MURV_STORAGE_TM2D_SIGMA_SNAPSHOTS;
inline constexpr unsigned e_snapshots = MURV_STORAGE_TM2D_E_SNAPSHOTS;  // operations 2/3
// The curl snapshot streams pair with the E snapshot streams, and both have _sc twins below.
inline constexpr unsigned curl_snapshots = MURV_STORAGE_TM2D_CURL_SNAPSHOTS;
inline constexpr unsigned e_snapshots_sc = MURV_STORAGE_TM2D_E_SNAPSHOTS_SC;
inline constexpr unsigned curl_snapshots_sc = MURV_STORAGE_TM2D_CURL_SNAPSHOTS_SC;
}  // namespace tm
namespace em {
// EM3D splits each stream into x, y and z components, where tm keeps one stream per quantity.
inline constexpr unsigned epsilon_snapshots_x = MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_X;  // operations 0/1
inline constexpr unsigned epsilon_snapshots_y = MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_Y;
inline constexpr unsigned epsilon_snapshots_z = MURV_STORAGE_EM3D_EPSILON_SNAPSHOTS_Z;
inline constexpr unsigned sigma_snapshots_x = MURV_STORAGE_EM3D_SIGMA_SNAPSHOTS_X;
inline constexpr unsigned sigma_snapshots_y = MURV_STORAGE_EM3D_SIGMA_SNAPSHOTS_Y;
inline constexpr unsigned sigma_snapshots_z = MURV_STORAGE_EM3D_SIGMA_SNAPSHOTS_Z;
inline constexpr unsigned e_snapshots_x = MURV_STORAGE_EM3D_E_SNAPSHOTS_X;  // operations 2/3
inline constexpr unsigned e_snapshots_y = MURV_STORAGE_EM3D_E_SNAPSHOTS_Y;
inline constexpr unsigned e_snapshots_z = MURV_STORAGE_EM3D_E_SNAPSHOTS_Z;
inline constexpr unsigned curl_snapshots_x = MURV_STORAGE_EM3D_CURL_SNAPSHOTS_X;
inline constexpr unsigned curl_snapshots_y = MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Y;
inline constexpr unsigned curl_snapshots_z = MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Z;
// The _sc streams repeat the six E and curl streams one for one.
inline constexpr unsigned e_snapshots_x_sc = MURV_STORAGE_EM3D_E_SNAPSHOTS_X_SC;
inline constexpr unsigned e_snapshots_y_sc = MURV_STORAGE_EM3D_E_SNAPSHOTS_Y_SC;
inline constexpr unsigned e_snapshots_z_sc = MURV_STORAGE_EM3D_E_SNAPSHOTS_Z_SC;
inline constexpr unsigned curl_snapshots_x_sc = MURV_STORAGE_EM3D_CURL_SNAPSHOTS_X_SC;
inline constexpr unsigned curl_snapshots_y_sc = MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Y_SC;
inline constexpr unsigned curl_snapshots_z_sc = MURV_STORAGE_EM3D_CURL_SNAPSHOTS_Z_SC;
}  // namespace em
}  // namespace murv::storage_buffer

// Indices into the workspace record's buffers (sizes: workspace requirements).
namespace murv::workspace_buffer {
namespace tm {
namespace v1 {
// TM workspace indices are split by reverse half, and each half binds its names to constants of
// its own.
inline constexpr unsigned adjoint_work = MURV_WORKSPACE_TM2D_V1_ADJOINT_WORK;
inline constexpr unsigned grad_epsilon_per_shot = MURV_WORKSPACE_TM2D_V1_GRAD_EPSILON_PER_SHOT;
inline constexpr unsigned grad_sigma_per_shot = MURV_WORKSPACE_TM2D_V1_GRAD_SIGMA_PER_SHOT;
}  // namespace v1
namespace v2 {
// v2 and v3 both name grad_delta_ca_per_shot and grad_delta_cb_per_shot but bind them to distinct
// constants.
inline constexpr unsigned grad_delta_ca_per_shot = MURV_WORKSPACE_TM2D_V2_GRAD_DELTA_CA_PER_SHOT;
inline constexpr unsigned grad_delta_cb_per_shot = MURV_WORKSPACE_TM2D_V2_GRAD_DELTA_CB_PER_SHOT;
// v1 names a single adjoint_work buffer, while v2 and v3 each name a pair, adjoint_work_x and
// adjoint_work_y.
inline constexpr unsigned adjoint_work_x = MURV_WORKSPACE_TM2D_V2_ADJOINT_WORK_X;
inline constexpr unsigned adjoint_work_y = MURV_WORKSPACE_TM2D_V2_ADJOINT_WORK_Y;
}  // namespace v2
namespace v3 {
inline constexpr unsigned unused_work = MURV_WORKSPACE_TM2D_V3_UNUSED_WORK;  // required, passed to no kernel
// On top of v2's set, v3 adds per-shot grad_ca and grad_cb buffers and coupling_work.
inline constexpr unsigned grad_ca_per_shot = MURV_WORKSPACE_TM2D_V3_GRAD_CA_PER_SHOT;
inline constexpr unsigned grad_cb_per_shot = MURV_WORKSPACE_TM2D_V3_GRAD_CB_PER_SHOT;
inline constexpr unsigned grad_delta_ca_per_shot = MURV_WORKSPACE_TM2D_V3_GRAD_DELTA_CA_PER_SHOT;
inline constexpr unsigned grad_delta_cb_per_shot = MURV_WORKSPACE_TM2D_V3_GRAD_DELTA_CB_PER_SHOT;
inline constexpr unsigned coupling_work = MURV_WORKSPACE_TM2D_V3_COUPLING_WORK;
inline constexpr unsigned adjoint_work_x = MURV_WORKSPACE_TM2D_V3_ADJOINT_WORK_X;
inline constexpr unsigned adjoint_work_y = MURV_WORKSPACE_TM2D_V3_ADJOINT_WORK_Y;
}  // namespace v3
}  // namespace tm
namespace em {
// EM3D keeps its workspace indices at family level, unlike tm's per-half split. It has one
// adjoint_work with no half in its constant's name and one pair of delta per-shot buffers named
// for operations 2 and 3.
inline constexpr unsigned adjoint_work = MURV_WORKSPACE_EM3D_ADJOINT_WORK;
inline constexpr unsigned grad_epsilon_per_shot = MURV_WORKSPACE_EM3D_V1_GRAD_EPSILON_PER_SHOT;  // operation 1
inline constexpr unsigned grad_sigma_per_shot = MURV_WORKSPACE_EM3D_V1_GRAD_SIGMA_PER_SHOT;
inline constexpr unsigned grad_ca_per_shot = MURV_WORKSPACE_EM3D_V3_GRAD_CA_PER_SHOT;  // operation 3
inline constexpr unsigned grad_cb_per_shot = MURV_WORKSPACE_EM3D_V3_GRAD_CB_PER_SHOT;
inline constexpr unsigned grad_delta_ca_per_shot = MURV_WORKSPACE_EM3D_GRAD_DELTA_CA_PER_SHOT;  // operations 2/3
inline constexpr unsigned grad_delta_cb_per_shot = MURV_WORKSPACE_EM3D_GRAD_DELTA_CB_PER_SHOT;
}  // namespace em
}  // namespace murv::workspace_buffer
