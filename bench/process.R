# What a benchmark process reads of itself, shared by the scale benchmark
# and the profile: the BLAS it loaded and its memory figures.

# The BLAS this process loaded, as the reports name it.
blas_name <- function() {
  path <- extSoftVersion()[["BLAS"]]
  if (grepl("openblas", path, ignore.case = TRUE)) "OpenBLAS"
  else if (grepl("/blas/libblas", path, fixed = TRUE)) "reference BLAS"
  else path
}

# A memory field of /proc/self/status (VmHWM, VmRSS, ...) in MiB.
status_mib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024
}
