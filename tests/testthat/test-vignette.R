# The vignette's code is the workflow a new user follows; R CMD build runs
# it, and so does the test suite, so that a change that breaks the
# workflow fails here and not only when the package is built.

test_that("the vignette's code runs from data to a model in use", {
  skip_on_cran()
  for (package in c("knitr", "pls", "prospectr"))
    skip_if_not_installed(package)
  source_file <- test_path("..", "..", "vignettes", "getting-started.Rmd")
  if (!file.exists(source_file))
    source_file <- system.file("doc", "getting-started.Rmd", package = "korvane")
  skip_if(!nzchar(source_file) || !file.exists(source_file),
          "the vignette's source is not at hand")
  code <- tempfile(fileext = ".R")
  knitr::purl(source_file, output = code, quiet = TRUE, documentation = 0)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  # Whatever plan the code leaves behind must not outlive the test.
  if (requireNamespace("future", quietly = TRUE))
    on.exit(future::plan(future::sequential), add = TRUE)
  env <- new.env(parent = globalenv())
  suppressMessages(source(code, local = env))
  # What the text says of the results holds.
  expect_true(all(c("tuned", "pred", "local", "checked", "accuracy", "model")
                  %in% ls(env)))
  expect_s3_class(env$tuned, "korvane_tune")
  expect_identical(colnames(env$pred), c("fit", "lwr", "upr"))
  expect_true(env$checked$reliability$SPE_beyond[2])
  expect_lt(env$checked$reliability$SPE_ratio[1], 1)
  # The text says the global PCA's GH moves least of the three statistics.
  change <- vapply(env$ratios, function(r) abs(log(r[2] / r[1])), numeric(1))
  expect_identical(names(which.min(change)), "GH")
  expect_identical(predict(env$model, env$test), predict(env$tuned, env$test))
  if (exists("parallel", envir = env, inherits = FALSE)) {
    expect_lt(korvane_accuracy(env$parallel, env$truth)$rmsep[1, env$korvane_column],
              sqrt(mean((env$global_pred - env$truth)^2)))
  }
})

test_that("the set-up installs the vignette, built, where help points to it", {
  skip_on_cran()
  for (package in c("knitr", "rmarkdown"))
    skip_if_not_installed(package)
  skip_if(!nzchar(Sys.which("pandoc")), "pandoc builds the vignette")
  found <- vignette(package = "korvane")$results
  expect_true("getting-started" %in% found[, "Item"])
  expect_true(file.exists(system.file("doc", "getting-started.html",
                                      package = "korvane")))
})
