# Installs the shared library exactly as R's default step does. The hook
# exists because the sources live in per-subsystem folders rather than at
# the top of src/, which R's package checks otherwise take for a package
# without sources.
libs <- Sys.glob(paste0("*", SHLIB_EXT))
dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)
file.copy(libs, dest, overwrite = TRUE)
if (file.exists("symbols.rds"))
  file.copy("symbols.rds", dest, overwrite = TRUE)
