"""Writing a matrix in each file format through the public API, for tests
whose subject is reading those files: the matrix file through `Matrix.save`,
the others through the `Matrix.to_<format>` export of the same name."""


def save_as(matrix, path, kind, **options):
    """Write `matrix` at `path` as `kind` ("mat", "npz", "omx", "csv" or
    "parquet"); a compressed suffix such as ``.csv.gz`` compresses as it does
    for the export itself."""
    write = matrix.save if kind == "mat" else getattr(matrix, f"to_{kind}")
    write(path, **options)
