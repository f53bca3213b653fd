# Chart helpers shared by the plot methods: drawing several charts on
# one page, labels placed without overlaps, and predictor axes read from
# column names (wavelengths such as "X900.nm" become numbers).

# Positions for text labels next to their points such that no two labels'
# boxes overlap: each label takes the first free spot of a widening ring
# around its point; a label that finds none within the plot is left out
# (its point stays marked).
place_labels <- function(x, y, labels, cex) {
  width <- graphics::strwidth(labels, cex = cex) * 1.1
  height <- graphics::strheight(labels, cex = cex) * 1.6
  region <- graphics::par("usr")
  placed <- matrix(NA_real_, length(x), 4)  # left, right, bottom, top
  position <- matrix(NA_real_, length(x), 2)
  overlaps <- function(box) {
    others <- placed[!is.na(placed[, 1]), , drop = FALSE]
    any(box[1] < others[, 2] & box[2] > others[, 1] &
          box[3] < others[, 4] & box[4] > others[, 3])
  }
  # Most extreme points first: they are the ones a reader looks for.
  for (i in order(-(x + y))) {
    directions <- list(c(0, 1), c(0, -1), c(1, 0), c(-1, 0),
                       c(1, 1), c(-1, 1), c(1, -1), c(-1, -1))
    done <- FALSE
    for (ring in 1:6) {
      for (d in directions) {
        cx <- x[i] + d[1] * ring * (width[i] / 2 + 0.3 * height[i])
        cy <- y[i] + d[2] * ring * height[i] * 0.8
        box <- c(cx - width[i] / 2, cx + width[i] / 2,
                 cy - height[i] / 2, cy + height[i] / 2)
        inside <- box[1] >= region[1] && box[2] <= region[2] &&
          box[3] >= region[3] && box[4] <= region[4]
        if (inside && !overlaps(box)) {
          placed[i, ] <- box
          position[i, ] <- c(cx, cy)
          done <- TRUE
          break
        }
      }
      if (done) break
    }
  }
  data.frame(x = position[, 1], y = position[, 2])
}

# Where a chart puts the predictors on its x axis. Column names that all
# hold a number between the same text before it (a variable name such as
# "NIR", or a preprocessing call of a formula) and the same text after it
# (a unit such as "nm"), as "1100", "1100 nm" or "NIR1100 nm" do, place
# each predictor at its number (wavelength, wavenumber) when the numbers
# run one way; the axis title says what they are. Other names place the
# predictors by index, the names written at the ticks. Names that just
# count the columns ("x1", "x2", ..., the default of a model whose
# predictors had none) are an index.
predictor_axis <- function(names, p) {
  index <- list(at = seq_len(p), label = "Predictor index", ticks = NULL)
  if (is.null(names) || length(names) != p) return(index)
  numbers <- names_as_numbers(names)
  if (is.null(numbers) || p < 2)
    return(list(at = seq_len(p), label = "Predictor", ticks = names))
  values <- numbers$values
  if (identical(values, as.numeric(seq_len(p))) && numbers$unit == "")
    return(index)
  list(at = values, label = number_axis_title(numbers$prefix, numbers$unit),
       ticks = NULL)
}

# The numbers in names that differ only in a number between a common
# prefix and a common suffix, running one way; NULL for other names. The
# shared text is cut back to where no digit borders the numbers, so that
# "902 nm" and "904 nm" share " nm", not "0 nm".
names_as_numbers <- function(names) {
  if (length(names) < 2 || anyNA(names)) return(NULL)
  prefix <- common_start(names)
  prefix <- sub("[0-9.]+$", "", prefix)
  # The shared ending, read backwards: digits and points that all names
  # share before it belong to the numbers ("900.0 nm", "902.0 nm" share
  # ".0 nm"), but a number never ends in a point, so points that border
  # the text stay with it ("X900.nm" from read.csv() has the number 900).
  reversed <- common_start(reverse_text(substring(names, nchar(prefix) + 1)))
  kept <- sub("[0-9.]+$", "", reversed)
  numeric_part <- substring(reversed, nchar(kept) + 1)
  suffix <- reverse_text(paste0(kept, sub("^(\\.*).*$", "\\1", numeric_part)))
  middle <- substring(names, nchar(prefix) + 1, nchar(names) - nchar(suffix))
  if (!all(grepl("^[0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?$", middle)))
    return(NULL)
  values <- as.numeric(middle)
  steps <- diff(values)
  if (!(all(steps > 0) || all(steps < 0))) return(NULL)
  # read.csv() turns "900 nm" into "X900.nm" and "4000 cm-1" into
  # "X4000.cm.1": the points and spaces before a unit are no part of it.
  unit <- trimws(sub("^[._[:space:]]+", "", suffix))
  list(values = values, prefix = prefix, unit = unit)
}

# The longest text that every element of `texts` starts with.
common_start <- function(texts) {
  shortest <- min(nchar(texts))
  length <- 0L
  while (length < shortest &&
         length(unique(substr(texts, 1, length + 1L))) == 1)
    length <- length + 1L
  substr(texts[1], 1, length)
}

reverse_text <- function(texts)
  vapply(strsplit(texts, ""), function(chars) paste(rev(chars), collapse = ""),
         character(1))

# "Wavelength (nm)", "NIR wavelength (nm)", "Wavenumber (cm-1)",
# "spc (number in the column names)":
# the title of an axis of numbers read from column names.
number_axis_title <- function(prefix, unit) {
  prefix <- trimws(gsub("[._-]+$", "", prefix))
  # "X" alone is the letter read.csv() (make.names()) puts before a name
  # that starts with a digit, not a variable's name.
  if (prefix == "X") prefix <- ""
  if (unit == "cm.1") unit <- "cm-1"   # "cm-1" after make.names()
  kind <- if (tolower(unit) %in% c("nm", "um", "\u00b5m", "mm")) "wavelength"
          else if (grepl("^(cm-1|cm\\^-1|1/cm|cm\u207b\u00b9)$", unit))
            "wavenumber"
          else ""
  title <- trimws(paste(prefix, kind))
  if (title == "") title <- "Predictor"
  if (prefix == "") substr(title, 1, 1) <- toupper(substr(title, 1, 1))
  paste0(title, " (", if (unit != "") unit else "number in the column names",
         ")")
}

# Names written across the x axis (las = 2) reach from the axis line down
# into the margin; the axis title goes below the longest of them, and where
# the margin has no room for both, the title (the names say what the axis
# is) is left out and names too long for the margin are shortened with
# "...". Returns the labels to write, the title's margin line (NA: none)
# and the lines the labels take, all in lines of the margin.
rotated_tick_labels <- function(labels, title, cex) {
  margin <- graphics::par("mar")[1]
  start <- graphics::par("mgp")[2]
  line_inches <- graphics::par("csi")
  lines_of <- function(text)
    max(graphics::strwidth(text, units = "inches", cex = cex)) / line_inches
  gap <- 0.3
  needed <- lines_of(labels)
  # The title's text takes about one line below its line.
  title_line <- start + needed + gap
  if (nzchar(title) && title_line + 1 <= margin)
    return(list(labels = labels, title_line = title_line,
                label_lines = needed))
  room <- margin - start - gap
  full <- labels
  keep <- max(nchar(full))
  while (lines_of(labels) > room && keep > 5) {
    keep <- keep - 1L
    labels <- middle_cut(full, keep)
  }
  list(labels = labels, title_line = NA_real_, label_lines = lines_of(labels))
}

# Names longer than `keep` characters with their middle replaced by "...":
# names of one kind tend to share a start ("sensor_12_...") or an end, and
# differ at the other, so both ends stay.
middle_cut <- function(names, keep) {
  long <- nchar(names) > keep
  head <- ceiling((keep - 3) / 2)
  tail <- keep - 3 - head
  names[long] <- paste0(substr(names[long], 1, head), "...",
                        substring(names[long], nchar(names[long]) - tail + 1))
  names
}

# Calls a graphics function on `data` with a chart's own `settings`, those
# that the caller's `...` also names replaced by the caller's (so that
# `main = ` in a plot method's call retitles the chart rather than clashing
# with its title). `...` is passed on unevaluated.
draw <- function(fun, data, settings, ...) {
  kept <- settings[!names(settings) %in% dot_names(...)]
  eval(as.call(c(list(fun), data, kept, list(quote(...)))))
}

# The charts named in `which`, side by side when there are two and two to
# a row when there are more (the device's layout is restored afterwards),
# each drawn by `draw_chart(name)`; returns what each drew, invisibly,
# named by chart. Three panels in a row would leave each a third of the
# device's width and R would shrink their text to two thirds; two to a row
# keeps the panels wide and the text at least 0.9 of its size.
draw_charts <- function(which, draw_chart) {
  if (length(which) > 1) {
    old <- graphics::par(c("mfrow", "cex"))
    on.exit(graphics::par(old))
    graphics::par(mfrow = chart_grid(length(which)))
    graphics::par(cex = max(graphics::par("cex"), min_chart_cex))
  }
  invisible(stats::setNames(lapply(which, draw_chart), which))
}

# Rows and columns of a page of `count` charts: one row of two, else two
# columns.
chart_grid <- function(count)
  if (count <= 2) c(1L, count) else c(ceiling(count / 2), 2L)

min_chart_cex <- 0.9

# A legend in the first of `positions` whose box holds none of the points
# (x, y), else in the one that covers the fewest; `...` as for
# graphics::legend(). Returns the position, its box (left, right, bottom,
# top in user coordinates) and the number of points it covers.
free_legend <- function(x, y, ...,
                        positions = c("topright", "topleft", "bottomright",
                                      "bottomleft", "top", "bottom",
                                      "right", "left")) {
  shown <- is.finite(x) & is.finite(y)
  x <- x[shown]
  y <- y[shown]
  # A point's marker reaches beyond its centre.
  pad_x <- graphics::xinch(0.06)
  pad_y <- graphics::yinch(0.06)
  covered <- function(position) {
    rect <- graphics::legend(position, ..., plot = FALSE)$rect
    box <- c(rect$left, rect$left + rect$w, rect$top - rect$h, rect$top)
    count <- sum(x >= box[1] - pad_x & x <= box[2] + pad_x &
                   y >= box[3] - pad_y & y <= box[4] + pad_y)
    list(position = position, box = box, covered = count)
  }
  best <- NULL
  for (position in positions) {
    candidate <- covered(position)
    if (is.null(best) || candidate$covered < best$covered) best <- candidate
    if (best$covered == 0) break
  }
  graphics::legend(best$position, ...)
  best
}
