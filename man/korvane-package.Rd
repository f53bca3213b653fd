\name{korvane-package}
\alias{korvane-package}
\alias{korvane}
\docType{package}
\title{Just-in-Time Similarity-Weighted Local PLS Regression}
\description{
Every query sample gets its own partial least squares model, fitted on its
nearest training rows with exponential similarity weights. The native
routines are registered for \code{.Call}; the basic routine is reached as
\code{.Call(korvane:::`_korvane_korvane_predict_cpp`, x_train, y_train,
x_query, d_train, d_query, n_comp, kernel_width, n_neighbors, tol)} and
returns an array of predictions (queries x responses x number of
components). \code{_korvane_korvane_general_cpp} adds lists of component
counts, sparse directions and robust reweighting, and
\code{_korvane_korvane_local_cpp} returns, with the predictions, each
query's regression coefficients, variable importance, selected predictors
and reliability statistics.
}
\examples{
d <- simulate_spectra(n = 120, p = 40)
train <- 1:100
pred <- .Call(korvane:::`_korvane_korvane_predict_cpp`,
              d$x[train, ], d$y[train, , drop = FALSE], d$x[-train, ],
              d$x[train, ], d$x[-train, ], 5L, 1, 50L, 1e-12)
dim(pred)
}
\keyword{package}
