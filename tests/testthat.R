library(testthat)
library(brevanto)
test_check("brevanto")
