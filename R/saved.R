# Models and tuning results are plain lists that users keep with saveRDS()
# and read back later, perhaps under another version of korvane. Each
# records the version that made it and the format of its contents, so that
# a later version can read it and an earlier one can say why it cannot.
# Format 0 is an object made before either was recorded (korvane 0.1.0);
# format 1 adds the requested neighbour count to the settings, which
# readers treat as optional. Raise the format when a change makes objects
# that an earlier version would misread, and teach upgrade_saved() the step.
saved_format <- 1L

version_cache <- new.env(parent = emptyenv())

# The installed version, read once per session: models are made per fold in
# tuning, and the description file need not be read for each.
korvane_version <- function() {
  if (is.null(version_cache$version))
    version_cache$version <- as.character(utils::packageVersion("korvane"))
  version_cache$version
}

stamp_saved <- function(object) {
  object$version <- korvane_version()
  object$format <- saved_format
  object
}

saved_format_of <- function(object)
  if (is.null(object$format)) 0L else as.integer(object$format)

# An object as this version reads it: one of a newer format stops with a
# message naming both versions; an older one is brought up to date.
current_saved <- function(object, name = "object") {
  format <- saved_format_of(object)
  if (format > saved_format)
    stop_input("`", name, "` was saved by korvane ",
               if (is.null(object$version)) "(version unknown)"
               else object$version,
               " (format ", format, "), newer than this korvane ",
               korvane_version(), ", which reads formats up to ",
               saved_format, ": install korvane ",
               if (is.null(object$version)) "" else paste0(object$version, " "),
               "or later to use it, or remake it with this version from ",
               "its training data",
               if (!is.null(object$call))
                 paste0(" (its call: ", call_text(object$call), ")"))
  if (format < saved_format) object <- upgrade_saved(object, format)
  object
}

# Format 0 lacks only what readers treat as optional (the requested
# neighbour count, the version): nothing to convert.
upgrade_saved <- function(object, format) {
  object
}

call_text <- function(call) {
  text <- deparse(call, width.cutoff = 60L)
  if (length(text) > 1) paste0(text[1], " ...") else text
}
