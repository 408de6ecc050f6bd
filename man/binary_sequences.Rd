\name{binary_sequences}
\alias{binary_sequences}
\title{All Binary Response Sequences of a Given Length}
\description{
  Builds the \eqn{2^T}{2^T} sequences of zeros and ones of length \eqn{T}{T},
  stacked one after another: the complete set of candidate response
  sequences over which the exact modified profile likelihood of a
  first-order dynamic binary panel takes the expected product of the
  unit's alpha-scores.
}
\usage{
binary_sequences(T)
}
\arguments{
  \item{T}{one non-negative whole number, the length of each sequence.}
}
\details{
  Sequence \eqn{j}{j} (\eqn{j = 0, \dots, 2^T - 1}{j = 0, ..., 2^T - 1}) is the binary expansion
  of \eqn{j}{j} with the most significant digit first, so the sequences run
  in lexicographic order from all zeros to all ones.  They are stored as
  consecutive blocks of \eqn{T}{T} values: element \eqn{t}{t} of sequence
  \eqn{j}{j} (both counted from 0) is element \eqn{jT + t + 1}{jT + t + 1} of the
  result.  This is the layout in which the exact dynamic likelihoods read
  their candidates, with \eqn{2^T}{2^T} of them per unit.  Every unit reads
  its blocks from the start of the vector in blocks of its own length,
  so one vector is the complete set only for units with \eqn{T}{T}
  observations.

  The result has \eqn{2^T T}{2^T T} elements, which doubles with every added
  period; \code{T} is refused when that exceeds the length of an
  ordinary R vector.  \code{T = 0} gives the one empty sequence, a
  vector of length 0.
}
\value{
  A double vector of length \eqn{2^T T}{2^T T} holding only 0 and 1.
}
\examples{
s <- binary_sequences(3)
length(s)                 # 2^3 * 3 = 24
matrix(s, nrow = 3)       # one sequence per column
## every sequence occurs once
anyDuplicated(apply(matrix(s, nrow = 3), 2, paste, collapse = ""))
}
\keyword{datagen}
