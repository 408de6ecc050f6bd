## A period seen only in units dropped for a constant response: the fit has
## no coefficient for its time effect, so the estimators that need every
## unit's index (the default posterior effects, the penalised effects) cannot
## run, and say so in the name of the estimator the call used.

time_only_dropped <- function() {
    set.seed(11)
    n <- 120
    d <- expand.grid(time = 1:4, id = 1:n)
    a <- rnorm(n, -0.3, 1.5)
    d$x <- rnorm(nrow(d)) + 0.5 * a[d$id]
    d$y <- rbinom(nrow(d), 1, plogis(a[d$id] + 0.8 * d$x))
    yb <- tapply(d$y, d$id, mean)
    z <- as.integer(names(yb)[yb == 0])[1:2]
    d <- rbind(d, data.frame(time = 5, id = z, x = rnorm(2), y = 0))
    d[order(d$id, d$time), ]
}

test_that("an index the fit cannot form is refused naming the estimator the call used", {
    d <- time_only_dropped()
    fit <- suppressMessages(fepanel(y ~ x + factor(time) | id, data = d))
    cases <- list(
        list(args = list(), name = "posterior"),
        list(args = list(sample = "all"), name = "posterior"),
        list(args = list(effects = "penalised"), name = "penalised"))
    for (cs in cases) {
        e <- tryCatch(do.call(apes, c(list(fit), cs$args)), error = function(e) e)
        expect_s3_class(e, "brevanto_input_error")
        msg <- conditionMessage(e)
        expect_match(msg, sprintf("effects = \"%s\"", cs$name), fixed = TRUE)
        expect_match(msg, "factor(time)5", fixed = TRUE)
        other <- setdiff(c("posterior", "penalised"), cs$name)
        expect_false(grepl(sprintf("effects = \"%s\"", other), msg, fixed = TRUE))
    }
    ## the estimators the message offers run, and keep the coefficient's sign
    for (eff in c("corrected", "profile"))
        for (smp in c("estimation", "all")) {
            a <- apes(fit, effects = eff, sample = smp)
            expect_true(all(sign(coef(a)) == sign(coef(fit))))
        }
})
