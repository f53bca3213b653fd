# Small tuning fixtures often choose narrow kernels, and korvane_tune()
# then warns that most rows have too few effective neighbours for a T2
# limit; tests about other things muffle that warning, and only that one.
quiet_neighbour_check <- function(expr)
  withCallingHandlers(expr, korvane_few_neighbours = function(w)
    invokeRestart("muffleWarning"))
