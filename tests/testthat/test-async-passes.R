# async_glm()'s own compiled passes (the subjects of the two tables, the
# kernel sums without a pair list, every time of a time-varying fit in one
# call) against the pairing, accumulation and solve routines they stand in
# for and against R's unique(), match() and order(): the same numbers, to
# the bit.

records_of <- function(responses, visits, family = "gaussian") {
  tarvex:::longitudinal_records(y ~ x + g, responses, visits, "id", "time",
                                tarvex:::async_family(family), stats::na.omit)
}

test_that("the record table follows unique(), match() and order() on any id type", {
  fx <- panel_fixture("gaussian", n = 12)
  set.seed(4)
  r <- fx$responses[sample(nrow(fx$responses)), ]
  v <- fx$visits[sample(nrow(fx$visits)), ]
  r$y[3] <- NA
  v$x[5] <- NA
  v$time[7] <- v$time[8]
  # Rows that repeat one another are found wherever they sit in the tables.
  expect_warning(records_of(r[c(seq_len(nrow(r)), 5), ], v),
                 "1 row of 'responses' repeats an earlier row")
  expect_warning(records_of(r, v[c(9, seq_len(nrow(v)), 9), ]),
                 "2 rows of 'visits' repeat an earlier row")
  r <- rbind(r, data.frame(id = 99L, time = 0.5, y = 1))      # no visits
  v <- rbind(v, data.frame(id = 98L, time = 0.5, x = 1, g = "a"))  # no responses
  ids_as <- list(integer = identity, character = function(i) paste0("s", i),
                 factor = function(i) factor(i, levels = c(99, 98, 12:1)),
                 double = function(i) i * 1e9)
  for (type in names(ids_as)) {
    rr <- transform(r, id = ids_as[[type]](id))
    vv <- transform(v, id = ids_as[[type]](id))
    rec <- suppressWarnings(records_of(rr, vv))
    resp_ok <- !is.na(rr$y)
    visit_ok <- !is.na(vv$x)
    ids <- unique(rr$id[resp_ok])
    ids <- ids[ids %in% vv$id[visit_ok]]
    resp_rows <- which(resp_ok & rr$id %in% ids)
    visit_rows <- which(visit_ok & vv$id %in% ids)
    visit_rows <- visit_rows[order(match(vv$id[visit_rows], ids), vv$time[visit_rows])]
    expect_identical(rec$ids, ids, label = type)
    expect_identical(rec$resp_rows, resp_rows, label = type)
    expect_identical(rec$resp_group, match(rr$id[resp_rows], ids) - 1L, label = type)
    expect_identical(rec$visit_time, vv$time[visit_rows], label = type)
    expect_identical(rec$visit_group, match(vv$id[visit_rows], ids) - 1L, label = type)
    expect_identical(rec$cov_end, cumsum(tabulate(rec$visit_group + 1L, length(ids))),
                     label = type)
    expect_identical(rec$model[["(id)"]], vv$id[visit_rows], label = type)
    expect_identical(unname(rec$dropped), c(1L, 1L, 1L, 1L), label = type)
  }
})

test_that("tables in subject and time order give the subjects of the general matching", {
  # Completeness flags that are all TRUE send the same tables through the
  # general matching (hashing, dealing, sorting), which the record table
  # test above holds to unique(), match() and order().
  subjects <- function(r, v, general = FALSE) {
    flag <- function(n) if (general) rep(TRUE, n) else logical()
    async_subjects_cpp(r$id, flag(nrow(r)), r$time, v$id, flag(nrow(v)), v$time)
  }
  fx <- panel_fixture("gaussian", n = 15)
  r <- fx$responses
  v <- fx$visits
  grid <- v
  grid$time[4] <- grid$time[3]
  tie <- r
  tie$time[3] <- tie$time[2]
  late <- r
  late$time[5] <- late$time[4] / 2
  early_visit <- v
  early_visit$time[2] <- early_visit$time[1] / 2
  unknown <- v
  unknown$id[unknown$id == 4L] <- NA_integer_
  descending <- list(r = r[order(-r$id, r$time), ], v = v[order(-v$id, v$time), ])
  # subject 1's last response after subject 2's block
  one <- which(r$id == 1L)
  split <- r[c(one[-length(one)], which(r$id == 2L), one[length(one)], which(r$id > 2L)), ]
  cases <- list(
    in_order = list(r = r, v = v),
    two_visits_at_one_time = list(r = r, v = grid),
    two_responses_at_one_time = list(r = tie, v = v),
    response_time_falls = list(r = late, v = v),
    visit_time_falls = list(r = r, v = early_visit),
    subject_without_visits = list(r = r, v = v[v$id != 7L, ]),
    subject_without_responses = list(r = r[r$id != 7L, ], v = v),
    unknown_visit_ids = list(r = r, v = unknown),
    descending_ids = descending,
    subject_in_two_blocks = list(r = split, v = v),
    sparse_ids = list(r = transform(r, id = id * 100000L), v = transform(v, id = id * 100000L)))
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(subjects(case$r, case$v), subjects(case$r, case$v, general = TRUE),
                     label = name)
  }
  # In order, every row stays where it is and each subject owns one block.
  s <- subjects(r, grid)
  expect_identical(s$resp_rows, seq_len(nrow(r)))
  expect_identical(s$visit_rows, seq_len(nrow(v)))
  expect_identical(s$cov_end, cumsum(tabulate(v$id)))
  expect_identical(c(s$resp_ties, s$visit_ties), c(FALSE, TRUE))
  expect_identical(c(s$resp_last, s$visit_last), c(max(r$time), max(v$time)))
})

test_that("the kernel sums are those of the listed pairs", {
  fx <- panel_fixture("gaussian", n = 30)
  # A subject's scan resumes past the visits its earlier responses found too
  # early only while its response times rise: responses in table order (as
  # the fixture has them), and shuffled, with a time repeated.
  shuffled <- fx$responses[sample(nrow(fx$responses)), ]
  shuffled$time[2] <- shuffled$time[shuffled$id == shuffled$id[2]][1]
  records <- list(rising = records_of(fx$responses, fx$visits),
                  shuffled = records_of(shuffled, fx$visits))
  cases <- expand.grid(kernel = c("epanechnikov", "uniform", "gaussian"),
                       one_sided = c(FALSE, TRUE), weighted = c(FALSE, TRUE),
                       order = names(records), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    label <- paste(unlist(case), collapse = ", ")
    rec <- records[[case$order]]
    rec$resp_weight <- if (case$weighted) runif(length(rec$y), 0.5, 2)
    kern <- tarvex:::kernel_spec(case$kernel, 0.15, case$one_sided)
    pairs <- tarvex:::kernel_pairs(rec, kern)
    sums <- tarvex:::kernel_sums(rec, kern)
    expect_identical(sums$omega, pairs$sums$omega, label = label)
    expect_identical(sums$c, pairs$sums$c, label = label)
    paired <- pairs$weight != 0
    subject <- rec$resp_group[pairs$j[paired] + 1L] + 1L
    by_subject <- rowsum(pairs$weight[paired], subject)
    subject_weight <- numeric(rec$n_subject)
    subject_weight[as.integer(rownames(by_subject))] <- by_subject[, 1]
    expect_identical(sums$subject_weight, subject_weight, label = label)
    expect_identical(sums$subject_pairs, tabulate(subject, rec$n_subject), label = label)
    expect_identical(sums$n_pairs, sum(paired), label = label)
  }
})

# A fit without its note of how the windows were found.
fit_only <- function(fit) fit[names(fit) != "windows"]

test_that("a time's window from buckets of the times is the window from their order", {
  fx <- panel_fixture("gaussian", n = 80)
  rec <- records_of(fx$responses, fx$visits)
  X <- t(rec$cov_design)
  fit <- function(r_time, v_time, h, at, orders) {
    async_varying_cpp(X, rec$visit_group, v_time, rec$resp_group, r_time, rec$y, numeric(),
                      rec$n_subject, "epanechnikov", h, at, 0L, 25L, 1e-8, 0L, FALSE,
                      if (orders) order(r_time) - 1L else integer(),
                      if (orders) order(v_time) - 1L else integer())
  }
  # Windows narrower than a bucket, wider than the follow-up, at its edges
  # and beyond; times far from zero relative to their spread; all at one
  # time; one response and one visit far from the rest (nearly every time in
  # one bucket: the buckets are sorted), with times that are not finite.
  cases <- list(
    narrow = list(shift = 0, h = 0.01, at = c(0, 0.013, 0.5, 0.99)),
    wide = list(shift = 0, h = 1e6, at = c(-1e6, 0.5, 2e6)),
    edges = list(shift = 0, h = 0.2, at = c(-0.2, min(rec$resp_time), max(rec$visit_time), 1.2)),
    far_from_zero = list(shift = 1e9, h = 0.1, at = 1e9 + c(0.1, 0.5)),
    one_time = list(shift = NA, h = 0.1, at = c(0.4, 0.5)),
    stray = list(shift = 0, h = 0.1, at = c(0.05, 0.5, 0.99, 1e4), stray = 1e4))
  for (name in names(cases)) {
    case <- cases[[name]]
    r_time <- if (is.na(case$shift)) rep(0.5, length(rec$resp_time)) else rec$resp_time + case$shift
    v_time <- if (is.na(case$shift)) rep(0.5, length(rec$visit_time)) else rec$visit_time + case$shift
    if (!is.null(case$stray)) {
      # A response and a visit of one subject, alone at the stray time.
      r_time[c(match(rec$visit_group[5], rec$resp_group), length(r_time))] <- c(case$stray, Inf)
      v_time[c(5, 8)] <- c(case$stray, -Inf)
    }
    from_buckets <- suppressWarnings(fit(r_time, v_time, case$h, case$at, FALSE))
    from_order <- suppressWarnings(fit(r_time, v_time, case$h, case$at, TRUE))
    expect_identical(fit_only(from_buckets), fit_only(from_order), label = name)
    route <- if (is.null(case$stray)) "buckets" else "sorted"
    expect_identical(from_buckets$windows, c(responses = route, visits = route), label = name)
    expect_identical(from_order$windows, c(responses = "order", visits = "order"), label = name)
  }
  # The stray pair is found at its own time, and nothing else is.
  expect_identical(from_buckets$n_weighted[4], 1L)
  # A given order must sort the finite times and list each observation once.
  swapped <- order(rec$visit_time) - 1L
  swapped[2:3] <- swapped[3:2]
  repeated <- order(rec$visit_time) - 1L
  repeated[2] <- repeated[1]
  call <- function(visit_order) {
    async_varying_cpp(X, rec$visit_group, rec$visit_time, rec$resp_group, rec$resp_time, rec$y,
                      numeric(), rec$n_subject, "epanechnikov", 0.1, 0.5, 0L, 25L, 1e-8, 0L,
                      FALSE, order(rec$resp_time) - 1L, visit_order)
  }
  expect_error(call(swapped), "'visit_order' does not sort 'visit_time' at position 3")
  expect_error(call(repeated), sprintf("'visit_order' holds %d twice", repeated[1]))
})

test_that("every time of a time-varying fit is the per-time group sums and solve", {
  for (family in c("gaussian", "poisson")) {
    fx <- panel_fixture(family, n = 30)
    rec <- records_of(fx$responses, fx$visits, family)
    rec$resp_weight <- runif(length(rec$y), 0.5, 2)
    kern <- tarvex:::kernel_spec("epanechnikov", 0.3, FALSE)
    fam <- tarvex:::async_family(family)
    at <- c(0.05, 0.4, 0.8, 3)
    X <- rec$cov_design
    all_times <- async_varying_cpp(t(X), rec$visit_group, rec$visit_time, rec$resp_group,
                                   rec$resp_time, rec$y, rec$resp_weight, rec$n_subject,
                                   kern$name, 0.3, at, fam$link, 25L, 1e-8, 0L, TRUE,
                                   order(rec$resp_time) - 1L, order(rec$visit_time) - 1L)
    # Each time's window found from the orders of the times or from the
    # routine's own buckets changes nothing.
    every <- async_varying_cpp(t(X), rec$visit_group, rec$visit_time, rec$resp_group,
                               rec$resp_time, rec$y, rec$resp_weight, rec$n_subject,
                               kern$name, 0.3, at, fam$link, 25L, 1e-8, 0L, TRUE,
                               integer(), integer())
    expect_identical(fit_only(all_times), fit_only(every))
    for (i in seq_along(at)) {
      w <- tarvex:::kernel_weight(kern, rec$resp_time - at[i]) * rec$resp_weight
      sums <- async_td_accum_cpp(rec$resp_group, w, rec$y, rec$visit_group,
                                 tarvex:::kernel_weight(kern, rec$visit_time - at[i]),
                                 rec$n_subject)
      sol <- async_solve_cpp(X, rec$visit_group, sums$omega, sums$c, rec$n_subject, fam$link,
                             25L, 1e-8, tarvex:::null_start(colnames(X), sums, fam$family))
      label <- sprintf("%s at %s", family, at[i])
      expect_identical(all_times$beta[, i], drop(sol$beta), label = label)
      expect_identical(all_times$bread[, , i], sol$bread, label = label)
      expect_identical(all_times$U[, , i], sol$U, label = label)
      expect_identical(all_times$omega[, i], drop(sums$omega), label = label)
      expect_identical(all_times$omega_total[i], sum(sums$omega), label = label)
      subject_weight <- rowsum(sums$omega, rec$visit_group)[, 1]
      expect_identical(all_times$effective[i], tarvex:::effective_subjects(subject_weight),
                       label = label)
      # The sandwich of each time with an estimate, as R forms it from the
      # same pieces; none (NA) where the time has no weighted pair.
      estimated <- all(is.finite(sol$beta))
      expect_identical(all_times$sandwiched[i], estimated, label = label)
      if (estimated) {
        B_inv <- solve(sol$bread)
        expect_equal(all_times$var[, , i], B_inv %*% crossprod(sol$U) %*% t(B_inv),
                     tolerance = 1e-12, label = label)
      } else {
        expect_true(all(is.na(all_times$var[, , i])), label = label)
      }
    }
  }
})
