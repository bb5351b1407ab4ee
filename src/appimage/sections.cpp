// SPDX-License-Identifier: MIT
// The sections every type-2 image reserves in its runtime, zero until a tool fills them:
// update information (1024 bytes) and a signature of the image (1024 bytes). Nothing
// reads them here: the shell updates itself through its own signed feed.

extern "C" {
__attribute__((section(".upd_info"), used, retain)) char corvellan_appimage_update_info[1024];
__attribute__((section(".sha256_sig"), used, retain)) char corvellan_appimage_signature[1024];
}
