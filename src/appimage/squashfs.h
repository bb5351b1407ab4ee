// SPDX-License-Identifier: MIT
#pragma once
// The squashfs reader (squashfuse's library, linked statically) and the FUSE types its
// low-level operations use. Its headers are C and bring their own configuration.

#include <sys/types.h>

extern "C" {
#include <squashfuse/ll.h>
}
