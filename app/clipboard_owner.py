#!/usr/bin/env python3
"""Puts a picture on the clipboard of the X display in $DISPLAY, as a screenshot tool does, and
serves it until the process is ended.

    clipboard_owner.py <picture file>

Prints "ready" once the clipboard holds the picture. Talks to GTK 3 through ctypes (the
program's own toolkit, so nothing else needs installing): GTK offers the picture in every image
type it can write, as any GTK program copying a picture would.
"""

import ctypes
import sys

gtk = ctypes.CDLL("libgtk-3.so.0")
gdk = ctypes.CDLL("libgdk-3.so.0")
pixbufs = ctypes.CDLL("libgdk_pixbuf-2.0.so.0")
gtk.gtk_init_check.restype = ctypes.c_int
gdk.gdk_atom_intern.restype = ctypes.c_void_p
gdk.gdk_atom_intern.argtypes = [ctypes.c_char_p, ctypes.c_int]
gtk.gtk_clipboard_get.restype = ctypes.c_void_p
gtk.gtk_clipboard_get.argtypes = [ctypes.c_void_p]
gtk.gtk_clipboard_set_image.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
pixbufs.gdk_pixbuf_new_from_file.restype = ctypes.c_void_p
pixbufs.gdk_pixbuf_new_from_file.argtypes = [ctypes.c_char_p, ctypes.c_void_p]

if not gtk.gtk_init_check(None, None):
    sys.exit("no display to put the picture on")
picture = pixbufs.gdk_pixbuf_new_from_file(sys.argv[1].encode(), None)
if not picture:
    sys.exit(f"not a picture: {sys.argv[1]}")
gtk.gtk_clipboard_set_image(gtk.gtk_clipboard_get(gdk.gdk_atom_intern(b"CLIPBOARD", 0)), picture)
print("ready", flush=True)
gtk.gtk_main()
