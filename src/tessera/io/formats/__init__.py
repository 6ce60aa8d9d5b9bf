"""One module per interchange format, each with an engine satisfying `base.Engine`.

`csv`, `parquet`, `npz` and `omx` are files; `pandas` is the long form in
memory that CSV and Parquet share (with `chunks`, the long form read a
slice at a time); `longform` streams a matrix file to and from long form.
"""
