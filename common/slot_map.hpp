// Slot maps of the buffer set, and the buffer indices of the storage and
// workspace records, per family and operation. Every entry point reads its
// arrays through these names; no slot number is written anywhere else.
//
// Half namespaces: f01 = forward half of operations 0 and 1, v1 = reverse
// half of operation 1, f23 = forward half of operations 2 and 3, v2 / v3 =
// reverse halves of operations 2 / 3. A slot whose meaning is the same in
// every half it is used in stands at family level.
#pragma once

namespace murv::slot {

// Preparation operations 4-7, both families.
namespace prep {
inline constexpr int epsilon = 0;
inline constexpr int sigma = 1;
inline constexpr int mu = 2;
inline constexpr int ca = 3;
inline constexpr int cb = 4;
inline constexpr int cq = 5;
inline constexpr int delta_epsilon = 6;
inline constexpr int delta_sigma = 7;
inline constexpr int delta_ca = 8;
inline constexpr int delta_cb = 9;
inline constexpr int source_amplitudes = 10;
inline constexpr int source_locations = 11;
inline constexpr int prepared_source = 12;
inline constexpr int grad_prepared_source = 13;
inline constexpr int grad_source_amplitudes = 14;
inline constexpr int grad_epsilon = 15;
inline constexpr int grad_sigma = 16;
}  // namespace prep

// TM2D, operations 0-3.
namespace tm {
inline constexpr int ca = 0;
inline constexpr int cb = 1;
inline constexpr int cq = 2;
inline constexpr int prepared_source = 3;
inline constexpr int ey = 5;
inline constexpr int hx = 6;
inline constexpr int hz = 7;
inline constexpr int psi_hz_x = 8;
inline constexpr int psi_hx_y = 9;
inline constexpr int psi_ey_y = 10;
inline constexpr int psi_ey_x = 11;
inline constexpr int disp_a = 12;
inline constexpr int disp_b = 13;
inline constexpr int disp_c = 14;
inline constexpr int disp_state = 15;
inline constexpr int ey_prev = 16;
inline constexpr int ay = 18;
inline constexpr int by = 19;
inline constexpr int ay_h = 20;
inline constexpr int by_h = 21;
inline constexpr int ax = 22;
inline constexpr int bx = 23;
inline constexpr int ax_h = 24;
inline constexpr int bx_h = 25;
inline constexpr int ky = 26;
inline constexpr int ky_h = 27;
inline constexpr int kx = 28;
inline constexpr int kx_h = 29;
inline constexpr int source_locations = 30;
inline constexpr int receiver_locations = 31;
inline constexpr int delta_ca = 42;
inline constexpr int delta_cb = 43;
inline constexpr int delta_prepared_source = 44;
inline constexpr int ey_sc = 45;
inline constexpr int hx_sc = 46;
inline constexpr int hz_sc = 47;
inline constexpr int psi_hz_x_sc = 48;
inline constexpr int psi_hx_y_sc = 49;
inline constexpr int psi_ey_y_sc = 50;
inline constexpr int psi_ey_x_sc = 51;
inline constexpr int grad_delta_ca = 56;
inline constexpr int grad_delta_cb = 57;
inline constexpr int lambda0_ey = 58;
inline constexpr int lambda0_hx = 59;
inline constexpr int lambda0_hz = 60;
inline constexpr int lambda0_psi_hz_x = 61;
inline constexpr int lambda0_psi_hx_y = 62;
inline constexpr int lambda0_psi_ey_y = 63;
inline constexpr int lambda0_psi_ey_x = 64;

namespace f01 {
inline constexpr int receiver_amplitudes = 17;
}
namespace f23 {
inline constexpr int receiver_amplitudes_sc = 52;
inline constexpr int receiver_amplitudes = 53;
}
// The adjoint set of operations 1 and 2 (and the first adjoint set of 3).
namespace adjoint {
inline constexpr int lambda_ey = 32;
inline constexpr int lambda_hx = 33;
inline constexpr int lambda_hz = 34;
inline constexpr int lambda_psi_hz_x = 35;
inline constexpr int lambda_psi_hx_y = 36;
inline constexpr int lambda_psi_ey_y = 37;
inline constexpr int lambda_psi_ey_x = 38;
}  // namespace adjoint
namespace v1 {
inline constexpr int grad_receiver_amplitudes = 4;
inline constexpr int grad_prepared_source = 39;
inline constexpr int grad_epsilon = 40;
inline constexpr int grad_sigma = 41;
}  // namespace v1
namespace v2 {
inline constexpr int grad_receiver_amplitudes_sc = 4;
inline constexpr int grad_delta_prepared_source = 39;
}  // namespace v2
namespace v3 {
inline constexpr int grad_receiver_amplitudes_sc = 4;
inline constexpr int lambda1_ey = 32;
inline constexpr int lambda1_hx = 33;
inline constexpr int lambda1_hz = 34;
inline constexpr int lambda1_psi_hz_x = 35;
inline constexpr int lambda1_psi_hx_y = 36;
inline constexpr int lambda1_psi_ey_y = 37;
inline constexpr int lambda1_psi_ey_x = 38;
inline constexpr int grad_delta_prepared_source = 39;
inline constexpr int grad_ca = 40;
inline constexpr int grad_cb = 41;
inline constexpr int grad_receiver_amplitudes = 54;
inline constexpr int grad_prepared_source = 55;
}  // namespace v3
}  // namespace tm

// EM3D, operations 0-3.
namespace em {
inline constexpr int ca = 0;
inline constexpr int cb = 1;
inline constexpr int cq = 2;
inline constexpr int prepared_source = 3;
inline constexpr int ex = 5;
inline constexpr int ey = 6;
inline constexpr int ez = 7;
inline constexpr int hx = 8;
inline constexpr int hy = 9;
inline constexpr int hz = 10;
inline constexpr int psi_ex_y = 11;
inline constexpr int psi_ex_z = 12;
inline constexpr int psi_ey_z = 13;
inline constexpr int psi_ey_x = 14;
inline constexpr int psi_ez_x = 15;
inline constexpr int psi_ez_y = 16;
inline constexpr int psi_hx_z = 17;
inline constexpr int psi_hx_y = 18;
inline constexpr int psi_hy_x = 19;
inline constexpr int psi_hy_z = 20;
inline constexpr int psi_hz_y = 21;
inline constexpr int psi_hz_x = 22;
inline constexpr int disp_a = 23;
inline constexpr int disp_b = 24;
inline constexpr int disp_c = 25;
inline constexpr int disp_state_x = 26;
inline constexpr int disp_state_y = 27;
inline constexpr int disp_state_z = 28;
inline constexpr int ex_prev = 29;
inline constexpr int ey_prev = 30;
inline constexpr int ez_prev = 31;
inline constexpr int az = 33;
inline constexpr int bz = 34;
inline constexpr int az_h = 35;
inline constexpr int bz_h = 36;
inline constexpr int ay = 37;
inline constexpr int by = 38;
inline constexpr int ay_h = 39;
inline constexpr int by_h = 40;
inline constexpr int ax = 41;
inline constexpr int bx = 42;
inline constexpr int ax_h = 43;
inline constexpr int bx_h = 44;
inline constexpr int kz = 45;
inline constexpr int kz_h = 46;
inline constexpr int ky = 47;
inline constexpr int ky_h = 48;
inline constexpr int kx = 49;
inline constexpr int kx_h = 50;
inline constexpr int source_locations = 51;
inline constexpr int receiver_locations = 52;
inline constexpr int delta_ca = 74;
inline constexpr int delta_cb = 75;
inline constexpr int delta_prepared_source = 76;
inline constexpr int ex_sc = 77;
inline constexpr int ey_sc = 78;
inline constexpr int ez_sc = 79;
inline constexpr int hx_sc = 80;
inline constexpr int hy_sc = 81;
inline constexpr int hz_sc = 82;
inline constexpr int psi_ex_y_sc = 83;
inline constexpr int psi_ex_z_sc = 84;
inline constexpr int psi_ey_z_sc = 85;
inline constexpr int psi_ey_x_sc = 86;
inline constexpr int psi_ez_x_sc = 87;
inline constexpr int psi_ez_y_sc = 88;
inline constexpr int psi_hx_z_sc = 89;
inline constexpr int psi_hx_y_sc = 90;
inline constexpr int psi_hy_x_sc = 91;
inline constexpr int psi_hy_z_sc = 92;
inline constexpr int psi_hz_y_sc = 93;
inline constexpr int psi_hz_x_sc = 94;
inline constexpr int grad_delta_prepared_source = 98;
inline constexpr int grad_delta_ca = 99;
inline constexpr int grad_delta_cb = 100;
// Second adjoint set of operation 3; H-update memories first, as in slots 53-70.
inline constexpr int lambda0_ex = 101;
inline constexpr int lambda0_ey = 102;
inline constexpr int lambda0_ez = 103;
inline constexpr int lambda0_hx = 104;
inline constexpr int lambda0_hy = 105;
inline constexpr int lambda0_hz = 106;
inline constexpr int lambda0_psi_hx_z = 107;
inline constexpr int lambda0_psi_hx_y = 108;
inline constexpr int lambda0_psi_hy_x = 109;
inline constexpr int lambda0_psi_hy_z = 110;
inline constexpr int lambda0_psi_hz_y = 111;
inline constexpr int lambda0_psi_hz_x = 112;
inline constexpr int lambda0_psi_ex_y = 113;
inline constexpr int lambda0_psi_ex_z = 114;
inline constexpr int lambda0_psi_ey_z = 115;
inline constexpr int lambda0_psi_ey_x = 116;
inline constexpr int lambda0_psi_ez_x = 117;
inline constexpr int lambda0_psi_ez_y = 118;

namespace f01 {
inline constexpr int receiver_amplitudes = 32;
}
namespace f23 {
inline constexpr int receiver_amplitudes_sc = 95;
inline constexpr int receiver_amplitudes = 96;
}  // namespace f23
// The adjoint set of operations 1 and 2 (lambda1_* in operation 3).
namespace adjoint {
inline constexpr int lambda_ex = 53;
inline constexpr int lambda_ey = 54;
inline constexpr int lambda_ez = 55;
inline constexpr int lambda_hx = 56;
inline constexpr int lambda_hy = 57;
inline constexpr int lambda_hz = 58;
inline constexpr int lambda_psi_hx_z = 59;
inline constexpr int lambda_psi_hx_y = 60;
inline constexpr int lambda_psi_hy_x = 61;
inline constexpr int lambda_psi_hy_z = 62;
inline constexpr int lambda_psi_hz_y = 63;
inline constexpr int lambda_psi_hz_x = 64;
inline constexpr int lambda_psi_ex_y = 65;
inline constexpr int lambda_psi_ex_z = 66;
inline constexpr int lambda_psi_ey_z = 67;
inline constexpr int lambda_psi_ey_x = 68;
inline constexpr int lambda_psi_ez_x = 69;
inline constexpr int lambda_psi_ez_y = 70;
}  // namespace adjoint
namespace v1 {
inline constexpr int grad_receiver_amplitudes = 4;
inline constexpr int grad_prepared_source = 71;
inline constexpr int grad_epsilon = 72;
inline constexpr int grad_sigma = 73;
}  // namespace v1
namespace v2 {
inline constexpr int grad_receiver_amplitudes_sc = 4;
}
namespace v3 {
inline constexpr int grad_receiver_amplitudes_sc = 4;
inline constexpr int grad_ca = 72;
inline constexpr int grad_cb = 73;
inline constexpr int grad_prepared_source = 97;
}  // namespace v3
}  // namespace em

// Highest slot any map uses.
inline constexpr int highest_used = 118;

}  // namespace murv::slot

// Indices into the storage record's buffers.
namespace murv::storage_buffer {
namespace tm {
inline constexpr unsigned epsilon_snapshots = 0;  // operations 0/1
inline constexpr unsigned sigma_snapshots = 1;
inline constexpr unsigned e_snapshots = 0;  // operations 2/3
inline constexpr unsigned curl_snapshots = 1;
inline constexpr unsigned e_snapshots_sc = 2;
inline constexpr unsigned curl_snapshots_sc = 3;
}  // namespace tm
namespace em {
inline constexpr unsigned epsilon_snapshots_x = 0;  // operations 0/1
inline constexpr unsigned epsilon_snapshots_y = 1;
inline constexpr unsigned epsilon_snapshots_z = 2;
inline constexpr unsigned sigma_snapshots_x = 3;
inline constexpr unsigned sigma_snapshots_y = 4;
inline constexpr unsigned sigma_snapshots_z = 5;
inline constexpr unsigned e_snapshots_x = 0;  // operations 2/3
inline constexpr unsigned e_snapshots_y = 1;
inline constexpr unsigned e_snapshots_z = 2;
inline constexpr unsigned curl_snapshots_x = 3;
inline constexpr unsigned curl_snapshots_y = 4;
inline constexpr unsigned curl_snapshots_z = 5;
inline constexpr unsigned e_snapshots_x_sc = 6;
inline constexpr unsigned e_snapshots_y_sc = 7;
inline constexpr unsigned e_snapshots_z_sc = 8;
inline constexpr unsigned curl_snapshots_x_sc = 9;
inline constexpr unsigned curl_snapshots_y_sc = 10;
inline constexpr unsigned curl_snapshots_z_sc = 11;
}  // namespace em
}  // namespace murv::storage_buffer

// Indices into the workspace record's buffers (sizes: workspace requirements).
namespace murv::workspace_buffer {
namespace tm {
namespace v1 {
inline constexpr unsigned adjoint_work = 0;
inline constexpr unsigned grad_epsilon_per_shot = 1;
inline constexpr unsigned grad_sigma_per_shot = 2;
}  // namespace v1
namespace v2 {
inline constexpr unsigned grad_delta_ca_per_shot = 3;
inline constexpr unsigned grad_delta_cb_per_shot = 4;
inline constexpr unsigned adjoint_work_x = 5;
inline constexpr unsigned adjoint_work_y = 6;
}  // namespace v2
namespace v3 {
inline constexpr unsigned unused_work = 0;  // required, passed to no kernel
inline constexpr unsigned grad_ca_per_shot = 1;
inline constexpr unsigned grad_cb_per_shot = 2;
inline constexpr unsigned grad_delta_ca_per_shot = 3;
inline constexpr unsigned grad_delta_cb_per_shot = 4;
inline constexpr unsigned coupling_work = 7;
inline constexpr unsigned adjoint_work_x = 8;
inline constexpr unsigned adjoint_work_y = 9;
}  // namespace v3
}  // namespace tm
namespace em {
inline constexpr unsigned adjoint_work = 0;
inline constexpr unsigned grad_epsilon_per_shot = 1;  // operation 1
inline constexpr unsigned grad_sigma_per_shot = 2;
inline constexpr unsigned grad_ca_per_shot = 1;  // operation 3
inline constexpr unsigned grad_cb_per_shot = 2;
inline constexpr unsigned grad_delta_ca_per_shot = 3;  // operations 2/3
inline constexpr unsigned grad_delta_cb_per_shot = 4;
}  // namespace em
}  // namespace murv::workspace_buffer
