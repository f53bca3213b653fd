# Counts the reports of a memcheck log by kind and by origin: "korvane" when
# the report's stack passes through the package's shared library, "other"
# (R, BLAS/LAPACK, the C library) otherwise. Exits 1 if the package has any
# invalid access, use of uninitialised memory, bad free or definitely lost
# block.
#
# Usage: Rscript tools/valgrind/summarize.R VALGRIND.log
lines <- readLines(commandArgs(TRUE)[1], warn = FALSE)
body <- sub("^==[0-9]+== ?", "", lines[grepl("^==[0-9]+==", lines)])
block <- cumsum(body == "")
blocks <- split(body, block)
kinds <- c("Invalid read", "Invalid write", "Invalid free", "Mismatched free",
           "Conditional jump", "Use of uninitialised", "Syscall param",
           "Source and destination overlap", "definitely lost",
           "indirectly lost", "possibly lost")
rows <- list()
for (b in blocks) {
  b <- b[b != ""]
  if (!length(b)) next
  kind <- kinds[vapply(kinds, function(k) grepl(k, b[1], fixed = TRUE), logical(1))]
  if (!length(kind)) next
  origin <- if (any(grepl("korvane", b))) "korvane" else "other"
  bytes <- if (grepl("lost", kind)) as.numeric(gsub(",", "", sub(" bytes.*", "", sub("^ *", "", b[1])))) else NA
  rows[[length(rows) + 1]] <- data.frame(kind = kind[1], origin = origin,
                                         bytes = bytes, first = b[1])
}
reports <- if (length(rows)) do.call(rbind, rows) else
  data.frame(kind = character(0), origin = character(0), bytes = numeric(0), first = character(0))
cat(grep("ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:", body, value = TRUE), sep = "\n")
if (nrow(reports)) {
  cat("\nreports by kind and origin:\n")
  print(table(reports$kind, reports$origin))
  lost <- reports[grepl("lost", reports$kind), ]
  if (nrow(lost)) {
    cat("\nbytes lost by kind and origin:\n")
    print(tapply(lost$bytes, list(lost$kind, lost$origin), sum))
  }
}
own <- reports[reports$origin == "korvane" &
                 !reports$kind %in% c("possibly lost", "indirectly lost"), ]
cat(sprintf("\nkorvane: %d invalid reads, %d invalid writes, %d other errors, %s bytes definitely lost\n",
            sum(own$kind == "Invalid read"), sum(own$kind == "Invalid write"),
            sum(!own$kind %in% c("Invalid read", "Invalid write", "definitely lost")),
            format(sum(own$bytes[own$kind == "definitely lost"], na.rm = TRUE))))
quit(status = if (nrow(own)) 1 else 0)
