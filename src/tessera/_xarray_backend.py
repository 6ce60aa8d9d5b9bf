"""The xarray backend under the name its entry point had before it moved to
`tessera.io.xarray_backend`: an install whose metadata predates the move
(a development environment not yet rebuilt) still finds it here."""

from tessera.io.xarray_backend import TesseraBackendEntrypoint

__all__ = ["TesseraBackendEntrypoint"]
