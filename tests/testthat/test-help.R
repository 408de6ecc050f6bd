## The help pages as the installed package serves them: rendered as text
## they read in a terminal, and what they document is what is exported.

help_db <- function() tools::Rd_db("brevanto")

## every element of an Rd tree with the given tag, at any depth
rd_elements <- function(rd, tag) {
    found <- list()
    walk <- function(x) {
        if (identical(attr(x, "Rd_tag"), tag))
            found[[length(found) + 1L]] <<- x
        if (is.list(x))
            for (el in x) walk(el)
    }
    walk(rd)
    found
}

rd_text <- function(x) paste(unlist(x), collapse = "")

test_that("every help page renders as plain text, free of LaTeX", {
    db <- help_db()
    expect_gt(length(db), 0L)
    for (page in names(db)) {
        ## a formula needs its plain-text form: without one the text
        ## renderer shows the LaTeX source
        one <- unlist(lapply(c("\\eqn", "\\deqn"), function(tag)
            vapply(Filter(function(el) length(el) < 2L,
                          rd_elements(db[[page]], tag)),
                   function(el) sprintf("%s{%s}", tag, rd_text(el)), "")))
        expect(length(one) == 0L,
               sprintf("%s: formulas without a plain-text form:\n%s", page,
                       paste(one, collapse = "\n")))
        out <- tempfile(fileext = ".txt")
        tools::Rd2txt(db[[page]], out = out, package = "brevanto",
                      options = list(underline_titles = FALSE))
        txt <- readLines(out, encoding = "UTF-8")
        unlink(out)
        bad <- grep("\\\\|\\^\\{|_\\{", txt, value = TRUE)
        expect(length(bad) == 0L,
               sprintf("%s renders LaTeX:\n%s", page,
                       paste(trimws(bad), collapse = "\n")))
    }
})

test_that("what is exported is documented, and what is documented is exported", {
    db <- help_db()
    aliases <- unlist(lapply(db, function(rd)
        vapply(rd_elements(rd, "\\alias"), rd_text, "")))
    ns <- asNamespace("brevanto")
    exports <- getNamespaceExports(ns)
    expect_equal(setdiff(exports, aliases), character())

    ## the registered S3 methods have their help too
    s3 <- getNamespaceInfo(ns, "S3methods")
    expect_equal(setdiff(paste(s3[, 1L], s3[, 2L], sep = "."), aliases),
                 character())

    ## usage shows functions by their exported names, or methods by
    ## their generics
    for (page in names(db)) {
        usage <- Filter(function(x) identical(attr(x, "Rd_tag"), "\\usage"),
                        db[[page]])
        if (!length(usage))
            next
        code <- vapply(usage[[1L]], function(x) {
            tag <- attr(x, "Rd_tag")
            if (tag %in% c("\\method", "\\S3method")) {
                generic <- rd_text(x[[1L]])
                class <- rd_text(x[[2L]])
                expect(any(s3[, 1L] == generic & s3[, 2L] == class),
                       sprintf("%s: %s method for class %s is not registered",
                               page, generic, class))
                "S3method"
            } else if (tag %in% c("\\dots", "\\ldots")) "..." else rd_text(x)
        }, "")
        calls <- parse(text = paste(code, collapse = ""), keep.source = FALSE)
        called <- vapply(calls, function(e) deparse(e[[1L]]), "")
        called <- called[called != "S3method"]
        expect(all(called %in% exports),
               sprintf("%s shows unexported %s", page,
                       paste(setdiff(called, exports), collapse = ", ")))
    }
})
