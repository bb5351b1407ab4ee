// SPDX-License-Identifier: MIT
// Build tool: decodes a PNG into raw RGBA bytes (8 bits a channel, not premultiplied,
// rows top to bottom, no padding). Usage: icon_rgba <in.png> <out.rgba>
// Prints "<width> <height>" on standard output.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <in.png> <out.rgba>\n", argv[0]);
    return 2;
  }
  // g_autoptr frees both when they go out of scope.
  g_autoptr(GError) error = NULL;
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!pixbuf) {
    fprintf(stderr, "%s: %s\n", argv[1], error->message);
    return 1;
  }
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || !gdk_pixbuf_get_has_alpha(pixbuf) ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    fprintf(stderr, "%s: not an 8-bit RGBA image\n", argv[1]);
    return 1;
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  FILE* out = fopen(argv[2], "wb");
  if (!out) {
    perror(argv[2]);
    return 1;
  }
  int ok = 1;
  for (int y = 0; y < height && ok; ++y)
    ok = fwrite(pixels + (size_t)y * stride, 4, width, out) == (size_t)width;
  ok = (fclose(out) == 0) && ok;
  if (!ok) {
    perror(argv[2]);
    return 1;
  }
  printf("%d %d\n", width, height);
  return 0;
}
