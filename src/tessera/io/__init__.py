"""Where matrices come from and go: files, buffers, streams, URLs, other formats.

`handles` is the one handle layer (paths, buffers, file objects, URLs,
pipes, compression, atomic targets); `detect` finds a source's format from
its content; `native` reads the matrix file, `stream` reads and writes it
an origin at a time; `formats` holds one engine per interchange format,
`registry` finds them by name, and `api` is the generic load, export and
convert over them; `xarray_backend` is xarray's entry point.
"""
