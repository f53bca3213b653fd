# Runs the examples of every help page against the installed package, as
# R CMD check does, and says which pages have none. Graphics go to a null
# device, printed output to a temporary file. Exits 1 when an example fails or an exported function or method
# has no help page with examples.
#
# Usage: bash tools/run-examples.sh   (builds the package first)
source("tools/options.R")
script_options()
suppressPackageStartupMessages(library(korvane))
pages <- sort(list.files("man", pattern = "\\.Rd$", full.names = TRUE))
grDevices::pdf(NULL)
failed <- character()
without <- character()
covered <- character()
for (page in pages) {
  rd <- tools::parse_Rd(page)
  tags <- vapply(rd, attr, character(1), "Rd_tag")
  aliases <- unlist(lapply(rd[tags == "\\alias"], as.character))
  code <- tempfile(fileext = ".R")
  tools::Rd2ex(rd, code)
  if (!file.exists(code)) {
    without <- c(without, basename(page))
    next
  }
  covered <- c(covered, aliases)
  started <- Sys.time()
  # Printed as at the console (so print methods run too), into a file.
  sink(output <- tempfile())
  result <- tryCatch({
    source(code, local = new.env(parent = globalenv()), echo = FALSE,
           print.eval = TRUE)
    NULL
  }, error = function(e) conditionMessage(e), finally = sink())
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  cat(sprintf("%-32s %5.1f s  %s\n", basename(page), seconds,
              if (is.null(result)) "ok" else paste("FAILED:", result)))
  if (!is.null(result)) failed <- c(failed, basename(page))
}
invisible(grDevices::dev.off())

# Every exported function and registered method needs a page with examples.
directives <- readLines("NAMESPACE")
exported <- c(
  sub("^export\\((.*)\\)$", "\\1", grep("^export\\(", directives, value = TRUE)),
  sub("^S3method\\(([^,]+),([^)]+)\\)$", "\\1.\\2",
      grep("^S3method\\(", directives, value = TRUE)))
uncovered <- setdiff(exported, covered)
if (length(without))
  cat("Pages without examples:", paste(without, collapse = ", "), "\n")
if (length(uncovered))
  cat("Exported without an example on their page:",
      paste(uncovered, collapse = ", "), "\n")
cat(sprintf("%d pages, %d with examples, %d failed\n", length(pages),
            length(pages) - length(without), length(failed)))
quit(status = if (length(failed) || length(uncovered)) 1 else 0)
