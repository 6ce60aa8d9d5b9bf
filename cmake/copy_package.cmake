# Copies the package's Python sources (SRC) into the development tree (DST)
# beside the freshly linked extension. A compiled module lying in SRC (a copy
# someone put there to run from the source tree) is left behind: copied, it
# would replace the one this build just linked.
file(COPY "${SRC}/" DESTINATION "${DST}"
     PATTERN "*.so" EXCLUDE
     PATTERN "*.pyd" EXCLUDE
     PATTERN "__pycache__" EXCLUDE)
