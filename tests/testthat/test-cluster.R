# Batch-scheduler runs through future.batchtools: every job is a fresh R
# process that reads its future from a registry on disk and writes its
# value back there, the machinery of a Slurm or SGE cluster. The local
# back-ends run that machinery on this machine.

skip_on_cran()
skip_if_not_installed("future.batchtools")
skip_if_not_installed("future.apply")
# The jobs load korvane by name from a library; a package loaded from its
# source folder is found by no fresh process.
skip_if_not(any(file.exists(file.path(.libPaths(), "korvane", "Meta",
                                      "package.rds"))),
            "korvane is not installed in a library")

# Puts `strategy` in force for the calling test and the earlier plan back
# when it ends. The registries go to a temporary folder (by default they
# would land in .future/ under the working directory) and stay there, one
# per future, so that the jobs can be counted; the jobs start with this
# process's library path, so that they load the korvane being tested,
# wherever it was installed. Returns a function that counts the jobs run
# so far.
local_batchtools_plan <- function(strategy, ..., .env = parent.frame()) {
  registries <- withr::local_tempdir(.local_envir = .env)
  withr::local_options(future.cache.path = registries, future.delete = FALSE,
                       .local_envir = .env)
  withr::local_envvar(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
                      .local_envir = .env)
  old <- future::plan(strategy, ...)
  withr::defer(future::plan(old), envir = .env)
  function() length(list.files(registries, "^registry[.]rds$",
                               recursive = TRUE))
}

spectra <- simulate_spectra(n = 160, p = 30, q = 1, seed = 23)
train <- 1:120
# 15 neighbours of 120 rows: the general routine, whose query groups are 16
# rows, so that chunks of 16 make three chunks of the 40 queries.
fit <- korvane(spectra$x[train, ], spectra$y[train, ], ncomp = 5,
               n_neighbors = 15, kernel_width = 2)
queries <- spectra$x[-train, ]

test_that("batch jobs predict what a sequential run predicts", {
  sequential <- predict(fit, queries, chunk_size = 16)
  local_sequential <- predict(fit, queries, type = "local", chunk_size = 16)

  # One worker: the three chunks travel in one job.
  jobs <- local_batchtools_plan(future.batchtools::batchtools_local)
  expect_identical(predict(fit, queries, chunk_size = 16), sequential)
  expect_identical(jobs(), 1L)
  expect_identical(predict(fit, queries, type = "local", chunk_size = 16),
                   local_sequential)
  expect_identical(jobs(), 2L)

  # As on a cluster: several workers, one job per chunk, each with its own
  # query rows and its share of the threads; the queries are dealt out
  # over the workers group by group (16, 16 and 8 queries).
  jobs <- local_batchtools_plan(
    future.batchtools::batchtools_custom, workers = 3,
    cluster.functions = batchtools::makeClusterFunctionsInteractive(external = TRUE))
  expect_identical(predict(fit, queries, threads = 6), sequential)
  expect_identical(jobs(), 3L)
})

test_that("batch jobs count their own cores unless threads are given", {
  jobs <- local_batchtools_plan(
    future.batchtools::batchtools_custom, workers = 3,
    cluster.functions = batchtools::makeClusterFunctionsInteractive(external = TRUE))
  counted <- korvane:::thread_count(NULL)
  withr::with_options(list(korvane.threads = NULL), {
    expect_identical(korvane:::threads_per_worker(korvane:::thread_count(NULL), 3L),
                     NA_integer_)
  })
  expect_identical(korvane:::threads_per_worker(korvane:::thread_count(4), 3L), 4L)
  # A job given NA counts the cores this process may use.
  expect_identical(korvane:::job_threads(NA_integer_), korvane:::available_cores())
  # Raw-space models send their predictors once, as predictors and
  # coordinates both.
  raw <- korvane(spectra$x[train, ], spectra$y[train, ], ncomp = 5,
                 n_neighbors = 15, distance = "raw")
  future::plan(future::sequential)
  sequential <- predict(raw, queries, chunk_size = 16)
  jobs <- local_batchtools_plan(
    future.batchtools::batchtools_custom, workers = 3,
    cluster.functions = batchtools::makeClusterFunctionsInteractive(external = TRUE))
  expect_identical(predict(raw, queries), sequential)
  expect_identical(jobs(), 3L)
})

test_that("tuning in batch jobs chooses and predicts what a sequential run does", {
  x <- spectra$x[train, ]
  y <- spectra$y[train, ]
  # Stacked, as by default: the stack's weights come from the folds'
  # predictions, so they too must come back from the jobs unchanged.
  tune <- function()
    quiet_neighbour_check(korvane::korvane_tune(
      x, y, ncomp = 4, n_neighbors = c(20, 40), kernel_width = c(1, Inf),
      folds = 3, pls_method = "pls"))
  sequential <- tune()

  jobs <- local_batchtools_plan(future.batchtools::batchtools_local)
  expect_identical(tune(), sequential)
  # The folds' cross-validation and the calibration of the chosen model.
  expect_identical(jobs(), 2L)
})

test_that("the Slurm template brews into a job script the shell accepts", {
  template <- system.file("batchtools", "slurm.tmpl", package = "korvane")
  expect_true(nzchar(template))
  # batchtools reads the template as it would before submitting to sbatch.
  expect_s3_class(batchtools::makeClusterFunctionsSlurm(template = template),
                  "ClusterFunctions")

  # A job collection as batchtools hands it to the template.
  registry <- suppressMessages({
    registry <- batchtools::makeRegistry(file.dir = NA, make.default = FALSE)
    batchtools::batchMap(identity, 1:2, reg = registry)
    registry
  })
  jc <- batchtools::makeJobCollection(
    1:2, resources = list(ncpus = 8, memory = 4096, walltime = 5400),
    reg = registry)
  script <- withr::local_tempfile(fileext = ".sh")
  brew::brew(template, output = script,
             envir = list2env(as.list.environment(jc), parent = globalenv()))
  lines <- readLines(script)

  sbatch <- grep("^#SBATCH", lines, value = TRUE)
  expect_identical(sbatch, c(
    paste0("#SBATCH --job-name=", jc$job.name),
    paste0("#SBATCH --output=", jc$log.file),
    "#SBATCH --ntasks=1",
    "#SBATCH --cpus-per-task=8",
    "#SBATCH --mem=4096M",
    "#SBATCH --time=90"))
  run <- paste0("Rscript -e 'batchtools::doJobCollection(\"", jc$uri, "\")'")
  expect_identical(sum(lines == run), 1L)
  skip_if(!nzchar(Sys.which("bash")), "no bash")
  expect_identical(system2("bash", c("-n", script)), 0L)
})
