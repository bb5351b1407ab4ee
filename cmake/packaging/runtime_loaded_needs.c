/* SPDX-License-Identifier: MIT */
/* Links the libraries the shell loads at run time and does nothing: the packaging step
   reads the package dependencies of those libraries off this program. */
int main(void) { return 0; }
