// SPDX-License-Identifier: MIT
// A library with a soname of its own (libcorvellan-host-fixture.so.7), copied into the
// folders of the loader lookup's tests.
int corvellan_host_fixture(void) { return 7; }
