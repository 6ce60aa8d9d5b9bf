"""The model: a matrix of tables over labelled zones, and what is done with it in memory.

`matrix` holds the class (construction, labels, editing, arrays),
`labels` the zone labels, `typecodes` the storage codes, `tables` the
tables by name, `ops` how two matrices pair up, `summary` and `diff` the
figures and the comparison, `formatting` what people read. Nothing here
imports the I/O layer or the command line; what a matrix hands to files
goes through the `Outlet` that the I/O layer connects.
"""
