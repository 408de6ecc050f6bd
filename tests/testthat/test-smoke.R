test_that("package loads", {
  expect_equal(eps(), 2.22e-15)
})
