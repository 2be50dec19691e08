// bandwidth_cv.cpp: bandwidth selection for the kernel-weighted likelihood.
//
// Three pieces, in the order they build on each other:
//
// * locf_nll_cpp_r, the carried-forward likelihood. Each subject's covariate
//   process is represented by its last observation carried forward, with no
//   kernel and no bandwidth: the mean over a list of subjects of
//     -( status_s log g_r(eta_s) - sum_{points l of s} w_l g_r(eta_l) ).
//   The caller prepares everything that depends on time: the integration
//   points of each subject's cumulative hazard (sieve basis row, weight,
//   carried-forward record, subject) and, per subject, the basis at the
//   follow-up time with its carried-forward record and event status. Subjects
//   and records are 0-based.
//
// * The kernel inputs of one bandwidth h, taken from the caller's R function
//   `weight` on scaled lags: the event weights K_h(T_k - t_k) and the node
//   kernel K_h(s_q - t_k), where t_k is the time record k's covariates were
//   observed and K_h(d) = weight(d / h) / h. For r != 0 also the event and
//   (node, record) terms that can carry weight (the kernel's support), from
//   which each fold takes the constraint rows that keep 1 + r eta positive
//   where the likelihood reads the link.
//
// * tarvex_cv_cpp, K-fold cross-validation over subjects. Per bandwidth the
//   kernel inputs are computed once and cut per fold; each fold is fitted on
//   the records of the subjects outside it (fit_with_restart) and scored on
//   its own subjects with the carried-forward likelihood, so that the losses
//   of different bandwidths are comparable. Returns a 2 x B matrix: the mean
//   fold loss and its standard error per bandwidth.
//
// Inputs are read-only views of R's storage. Malformed inputs whose failure
// the linear-algebra library reports at a defined moment (sizes of products
// and sums, rows and elements cut from a matrix) are left to it; the inputs it
// would read unchecked are guarded up front, before any work.

#include "tarvex.h"

#include <limits>
#include <string>
#include <utility>

// ---------------------------------------------------------------------------
// Carried-forward likelihood

// Linear predictor at carried-forward records: basis * gamma plus the rows of
// cov_design picked by `record` times beta, formed in that order so that each
// malformed input fails with the library's message for its step.
static arma::vec carried_forward_predictor(const arma::mat& basis,
                                           const arma::uvec& record,
                                           const arma::mat& cov_design,
                                           const arma::vec& beta,
                                           const arma::vec& gamma) {
    const arma::vec sieve = basis * gamma;
    const arma::mat carried = cov_design.rows(record);
    const arma::vec covariate = carried * beta;
    return sieve + covariate;
}

// The integration points are read without bounds checks (weight and subject of
// every point); they are not examined at all when there are none.
static void check_cumhaz_points(const arma::mat& cumhaz_basis,
                                const arma::vec& cumhaz_weight,
                                const arma::uvec& cumhaz_subject,
                                int n_subject) {
    const arma::uword P = cumhaz_basis.n_rows;
    if (P == 0) return;
    check_length("cumhaz_weight", cumhaz_weight.n_elem, P,
                 "one per row of 'cumhaz_basis'");
    check_length("cumhaz_subject", cumhaz_subject.n_elem, P,
                 "one per row of 'cumhaz_basis'");
    check_indices("cumhaz_subject", cumhaz_subject,
                  static_cast<arma::uword>(n_subject), "the subject count 'n_subject'");
}

// Mean carried-forward negative log-likelihood of the subjects in
// eval_subjects (a subject listed twice counts twice; an empty list gives
// NaN). Unlike the kernel-weighted objective, an event term whose link
// underflows to 0 is kept: log(0) makes the loss +Inf.
// [[Rcpp::export]]
double locf_nll_cpp_r(const arma::mat& cumhaz_basis,
                      const arma::vec& cumhaz_weight,
                      const arma::uvec& cumhaz_record,
                      const arma::uvec& cumhaz_subject,
                      const arma::mat& event_basis,
                      const arma::uvec& event_record,
                      const arma::vec& event_status, int n_subject,
                      const arma::mat& cov_design, const arma::vec& beta,
                      const arma::vec& gamma, double r,
                      const arma::uvec& eval_subjects) {
    check_count("n_subject", n_subject);
    check_cumhaz_points(cumhaz_basis, cumhaz_weight, cumhaz_subject, n_subject);
    check_indices("eval_subjects", eval_subjects,
                  static_cast<arma::uword>(n_subject), "the subject count 'n_subject'");
    check_indices("eval_subjects", eval_subjects, event_basis.n_rows,
                  "rows of 'event_basis'");
    check_indices("eval_subjects", eval_subjects, event_status.n_elem,
                  "elements of 'event_status'");

    std::vector<double> cumhaz(static_cast<std::size_t>(n_subject), 0.0);
    if (cumhaz_basis.n_rows > 0) {
        const arma::vec eta = carried_forward_predictor(
            cumhaz_basis, cumhaz_record, cov_design, beta, gamma);
        for (arma::uword l = 0; l < eta.n_elem; ++l)
            cumhaz[cumhaz_subject[l]] += cumhaz_weight[l] * hazard_link(eta[l], r);
    }
    const arma::vec eta_event = carried_forward_predictor(
        event_basis, event_record, cov_design, beta, gamma);

    double L = 0.0;
    for (const arma::uword s : eval_subjects)
        L += event_status[s] * std::log(hazard_link(eta_event[s], r)) - cumhaz[s];
    return -L / static_cast<double>(eval_subjects.n_elem);
}

// ---------------------------------------------------------------------------
// Kernel weights and support

// A scaled lag is inside the kernel's support [lo, hi] with both ends
// included; NaN is outside.
static bool in_support(double u, double lo, double hi) { return lo <= u && u <= hi; }

// The one-sided kernel keeps only positive lags (covariate observed strictly
// before the time in question). It multiplies rather than overwrites, so a
// value that is not finite still turns into NaN, as the product says.
static double one_sided_factor(double lag) { return lag > 0.0 ? 1.0 : 0.0; }

// Event weights K_h(d_k) with d_k = surv_time_k - obs_time_k: `weight` is
// called once, on the N x 1 matrix of scaled lags, and may return any shape
// holding one value per lag.
static arma::vec eval_event_weights(const Rcpp::Function& weight,
                                    const arma::vec& surv_time,
                                    const arma::vec& obs_time, double h,
                                    bool one_sided) {
    const arma::vec lag = surv_time - obs_time;
    const arma::uword N = lag.n_elem;
    Rcpp::NumericMatrix scaled(static_cast<int>(N), 1);
    double* u = scaled.begin();
    for (arma::uword k = 0; k < N; ++k) u[k] = lag[k] / h;

    const Rcpp::NumericVector value(weight(scaled));
    if (static_cast<arma::uword>(value.size()) != N)
        Rcpp::stop("'weight' returned %d values for %d lags; it must return one "
                   "value per element of its argument",
                   static_cast<int>(value.size()), static_cast<int>(N));

    arma::vec event_weight(N);
    for (arma::uword k = 0; k < N; ++k) {
        event_weight[k] = value[k] / h;
        if (one_sided) event_weight[k] *= one_sided_factor(lag[k]);
    }
    return event_weight;
}

// Node kernel K_h(L_qk) with L_qk = quad_times_q - obs_time_k: `weight` is
// called once, on the Q' x N matrix of scaled lags, and must return a matrix
// of that shape.
static arma::mat eval_node_kernel(const Rcpp::Function& weight,
                                  const arma::vec& quad_times,
                                  const arma::vec& obs_time, double h,
                                  bool one_sided) {
    const arma::uword Q = quad_times.n_elem, N = obs_time.n_elem;
    Rcpp::NumericMatrix scaled(static_cast<int>(Q), static_cast<int>(N));
    double* u = scaled.begin();
    for (arma::uword k = 0; k < N; ++k)
        for (arma::uword q = 0; q < Q; ++q)
            u[k * Q + q] = (quad_times[q] - obs_time[k]) / h;

    const Rcpp::Shield<SEXP> value(weight(scaled));
    arma::mat node_kernel = Rcpp::as<arma::mat>(value);
    if (node_kernel.n_rows != Q || node_kernel.n_cols != N)
        Rcpp::stop("'weight' did not preserve the shape of its argument: given a "
                   "%dx%d matrix it returned %dx%d",
                   static_cast<int>(Q), static_cast<int>(N),
                   static_cast<int>(node_kernel.n_rows),
                   static_cast<int>(node_kernel.n_cols));

    node_kernel /= h;
    if (one_sided)
        for (arma::uword k = 0; k < N; ++k)
            for (arma::uword q = 0; q < Q; ++q)
                node_kernel.at(q, k) *= one_sided_factor(quad_times[q] - obs_time[k]);
    return node_kernel;
}

// A quadrature node and a record whose term in the integral can carry weight.
struct node_record_pair {
    arma::uword node;
    arma::uword record;
};

// The likelihood terms that can be non-zero at bandwidth h: event_support
// flags the event terms, support_pairs lists the (node, record) terms of the
// integral, by node, then by record.
struct kernel_support_sets {
    arma::uvec event_support;
    std::vector<node_record_pair> support_pairs;
};

// A term is dropped only when its scaled lag is outside the support and its
// kernel value is exactly 0: a kernel with unbounded support, or a support
// narrower than the kernel, keeps every term that has weight (NaN included).
// One-sided kernels drop non-positive lags; the integral only has records
// still at risk at the node (follow-up strictly after the node time).
static kernel_support_sets find_support(const arma::vec& surv_time,
                                        const arma::vec& obs_time,
                                        const arma::vec& quad_times, double h,
                                        const arma::vec& kernel_support,
                                        bool one_sided,
                                        const arma::vec& event_weight,
                                        const arma::mat& node_kernel) {
    const double lo = kernel_support[0], hi = kernel_support[1];
    const arma::uword N = surv_time.n_elem, Q = quad_times.n_elem;

    kernel_support_sets sets;
    sets.event_support.set_size(N);
    for (arma::uword k = 0; k < N; ++k) {
        const double d = surv_time[k] - obs_time[k];
        if (!in_support(d / h, lo, hi) && event_weight[k] == 0.0)
            sets.event_support[k] = 0;
        else
            sets.event_support[k] = (!one_sided || d > 0.0) ? 1 : 0;
    }

    for (arma::uword q = 0; q < Q; ++q) {
        for (arma::uword k = 0; k < N; ++k) {
            if (!(surv_time[k] > quad_times[q])) continue;
            const double L = quad_times[q] - obs_time[k];
            if (!in_support(L / h, lo, hi) && node_kernel.at(q, k) == 0.0) continue;
            if (one_sided && !(L > 0.0)) continue;
            sets.support_pairs.push_back({q, k});
        }
    }
    return sets;
}

// Constraint rows of one fold: G theta = eta at every supported event term and
// every supported (node, record) term of its training records.
struct fold_constraints {
    arma::mat event;  // constr_mat of the fit
    arma::mat pair;   // constr_extra, used only on a restart
};

// train_mask[k] is 1 when record k trains in this fold. `joined` is
// [cov_design, basis_event], formed once per cross-validation (r != 0 only).
static fold_constraints build_fold_constraints(
    const std::vector<char>& train_mask, const kernel_support_sets& sets,
    const arma::mat& joined, const arma::mat& cov_design,
    const arma::mat& basis_quad, double r, arma::uword n_theta) {
    fold_constraints out;
    if (r == 0.0) {
        out.event.set_size(0, n_theta);
        out.pair.set_size(0, n_theta);
        return out;
    }

    std::vector<arma::uword> event_rows;
    for (arma::uword k = 0; k < train_mask.size(); ++k)
        if (train_mask[k] && sets.event_support[k] != 0) event_rows.push_back(k);
    if (event_rows.empty()) {
        out.event.set_size(0, n_theta);
    } else {
        out.event.set_size(event_rows.size(), joined.n_cols);
        for (arma::uword i = 0; i < event_rows.size(); ++i) {
            const arma::uword k = event_rows[i];
            if (k >= joined.n_rows) raise_missing_row(joined, k);
            for (arma::uword c = 0; c < joined.n_cols; ++c)
                out.event.at(i, c) = joined.at(k, c);
        }
    }

    std::vector<node_record_pair> pairs;
    for (const node_record_pair& pr : sets.support_pairs)
        if (train_mask[pr.record]) pairs.push_back(pr);
    if (pairs.empty()) {
        out.pair.set_size(0, n_theta);
    } else {
        const arma::uword p = cov_design.n_cols, q = basis_quad.n_cols;
        out.pair.set_size(pairs.size(), p + q);
        for (arma::uword i = 0; i < pairs.size(); ++i) {
            const arma::uword k = pairs[i].record, j = pairs[i].node;
            if (k >= cov_design.n_rows) raise_missing_row(cov_design, k);
            if (j >= basis_quad.n_rows) raise_missing_row(basis_quad, j);
            for (arma::uword c = 0; c < p; ++c) out.pair.at(i, c) = cov_design.at(k, c);
            for (arma::uword c = 0; c < q; ++c) out.pair.at(i, p + c) = basis_quad.at(j, c);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Cross-validation

// The arguments of one cross-validation, gathered so that the per-fold work
// reads them by name. Refers to the routine's arguments; owns nothing.
struct cv_data {
    int n_beta, n_gamma;
    double r, tau;
    const arma::uvec& subject_fold;
    const arma::uvec& record_subject;
    const arma::mat& cov_design;
    const arma::mat& basis_event;
    const arma::vec& surv_time;
    const arma::vec& obs_time;
    const arma::vec& event_indicator;
    const arma::vec& quad_nodes;
    const arma::vec& quad_weights;
    const arma::mat& basis_quad;
    const arma::mat& cumhaz_basis;
    const arma::vec& cumhaz_weight;
    const arma::uvec& cumhaz_record;
    const arma::uvec& cumhaz_subject;
    const arma::mat& event_basis;
    const arma::uvec& event_record;
    const arma::vec& event_status;
    int n_subject;
    int maxeval;
    double xtol_rel;
};

// The inputs read without bounds checks, guarded before any work: the subject
// of every record, the fold table at those subjects, the carried-forward data
// of every subject a fold holds out, the support bounds, the quadrature
// weights and the coefficient counts.
static void check_cv_inputs(const cv_data& d, int n_folds,
                            const arma::vec& kernel_support) {
    const arma::uword N = d.surv_time.n_elem, S = d.subject_fold.n_elem;
    check_length("record_subject", d.record_subject.n_elem, N, "one per record");
    const arma::uvec record_subject = d.record_subject.head(N);
    check_indices("record_subject", record_subject, S,
                  "one fold number per subject in 'subject_fold'");

    // Every subject a fold holds out is scored by the carried-forward
    // likelihood, which reads its event data and its cumulative hazard.
    arma::uword held_out_end = 0;
    for (arma::uword s = 0; s < S; ++s) {
        const arma::uword f = d.subject_fold[s];
        if (n_folds >= 1 && f >= 1 && f <= static_cast<arma::uword>(n_folds))
            held_out_end = s + 1;
    }
    check_count("n_subject", d.n_subject);
    if (held_out_end > 0) {
        const std::string unit = tfm::format(
            "one per subject; 'subject_fold' holds out subject %u", held_out_end - 1);
        if (static_cast<arma::uword>(d.n_subject) < held_out_end)
            Rcpp::stop("'n_subject' is %d; expected at least %u (%s)", d.n_subject,
                       held_out_end, unit);
        check_rows("event_basis", d.event_basis.n_rows, held_out_end, unit.c_str());
        check_length("event_status", d.event_status.n_elem, held_out_end, unit.c_str());
    }
    check_cumhaz_points(d.cumhaz_basis, d.cumhaz_weight, d.cumhaz_subject,
                        d.n_subject);

    if (d.r != 0.0)
        check_length("kernel_support", kernel_support.n_elem, 2,
                     "the lower and upper end of the kernel's support");
    check_length("quad_weights", d.quad_weights.n_elem, d.quad_nodes.n_elem,
                 "one per quadrature node");
    // A negative total is the fit's own failure; a single negative count
    // with a non-negative total would pass it unnoticed.
    if (static_cast<long long>(d.n_beta) + d.n_gamma >= 0) {
        check_count("n_beta", d.n_beta);
        check_count("n_gamma", d.n_gamma);
    }
}

// Fold j (1-based) holds out the subjects whose fold number is j, in
// increasing order; subjects with a number outside 1..n_folds always train.
// A negative n_folds fails as the container reports an impossible size.
static std::vector<arma::uvec> collect_fold_members(const arma::uvec& subject_fold,
                                                    int n_folds) {
    std::vector<arma::uvec> members(n_folds);
    for (int j = 1; j <= n_folds; ++j)
        members[j - 1] = arma::find(subject_fold == static_cast<arma::uword>(j));
    return members;
}

// Training records of one fold. Rebuilt per bandwidth: a pass over the
// records, negligible next to the fit, and no storage that grows with the
// number of folds.
struct fold_plan {
    std::vector<char> train_mask;  // per record: 1 when its subject trains
    arma::uvec train;              // the training records, increasing
    int n_train_subjects;          // distinct subjects owning training records
};

static fold_plan plan_fold(const cv_data& d, arma::uword j) {
    const arma::uword N = d.surv_time.n_elem;
    fold_plan plan;
    plan.train_mask.assign(N, 0);
    std::vector<char> seen(d.subject_fold.n_elem, 0);
    std::vector<arma::uword> train;
    int n_subjects = 0;
    for (arma::uword k = 0; k < N; ++k) {
        const arma::uword s = d.record_subject[k];
        if (d.subject_fold[s] == j) continue;
        plan.train_mask[k] = 1;
        train.push_back(k);
        if (!seen[s]) {
            seen[s] = 1;
            ++n_subjects;
        }
    }
    plan.train = arma::uvec(train);
    plan.n_train_subjects = n_subjects;
    return plan;
}

// The kernel inputs of one bandwidth, computed once and cut per fold.
struct bandwidth_kernel {
    arma::vec event_weight;
    arma::mat node_kernel;
    kernel_support_sets support;  // filled only when r != 0
};

// Held-out loss of one fold: fit on its training records, score its subjects
// with the carried-forward likelihood. A failed fit or a loss that is not
// finite (an empty fold gives NaN) counts as +Inf. A fold with no training
// records cannot be fitted: its objective would be 0/0 everywhere, which a
// run without an evaluation limit need never leave, so it is not attempted.
static double fold_loss(const cv_data& d, const fold_plan& plan,
                        const arma::uvec& held_out, const bandwidth_kernel& kern,
                        const arma::mat& joined, double h) {
    const double inf = std::numeric_limits<double>::infinity();
    if (plan.train.n_elem == 0) return inf;

    const arma::uword n_theta = static_cast<arma::uword>(
        std::max(0LL, static_cast<long long>(d.n_beta) + d.n_gamma));
    const fold_constraints constraints =
        build_fold_constraints(plan.train_mask, kern.support, joined,
                               d.cov_design, d.basis_quad, d.r, n_theta);

    const arma::uvec& tr = plan.train;
    const arma::mat cov_tr = d.cov_design.rows(tr);
    const arma::mat basis_tr = d.basis_event.rows(tr);
    const arma::vec surv_tr = d.surv_time.elem(tr);
    const arma::vec obs_tr = d.obs_time.elem(tr);
    const arma::vec status_tr = d.event_indicator.elem(tr);
    const arma::vec weight_tr = kern.event_weight.elem(tr);
    const arma::mat kernel_tr = kern.node_kernel.cols(tr);

    const fit_result fit = fit_with_restart(
        plan.n_train_subjects, d.n_beta, d.n_gamma, d.r, h, d.tau, cov_tr,
        basis_tr, surv_tr, obs_tr, status_tr, weight_tr, d.quad_nodes,
        d.quad_weights, d.basis_quad, kernel_tr, constraints.event,
        constraints.pair, d.maxeval, d.xtol_rel);
    if (fit.status < 0) return inf;

    const arma::vec theta(fit.solution);
    const arma::vec gamma = theta.tail(static_cast<arma::uword>(d.n_gamma));
    const arma::vec beta = theta.head(static_cast<arma::uword>(d.n_beta));
    const double v = locf_nll_cpp_r(d.cumhaz_basis, d.cumhaz_weight,
                                    d.cumhaz_record, d.cumhaz_subject,
                                    d.event_basis, d.event_record,
                                    d.event_status, d.n_subject, d.cov_design,
                                    beta, gamma, d.r, held_out);
    return std::abs(v) <= std::numeric_limits<double>::max() ? v : inf;
}

// cv_loss and cv_se of one bandwidth. For finite losses these are the
// library's mean and sample standard deviation (divisor K - 1, 0 for K = 1)
// over sqrt(K). An infinite fold loss makes the mean +Inf and the standard
// error NaN (K >= 2); that is set directly, because the library's mean falls
// back to a running mean once the plain sum is not finite, and a running mean
// turns Inf - Inf into NaN. With no folds the library's mean raises its own
// "no elements" error; nothing has been fitted by then.
static std::pair<double, double> summarise_folds(const arma::vec& fold_losses) {
    const arma::uword K = fold_losses.n_elem;
    if (K > 0 && fold_losses.has_inf())
        return {arma::datum::inf, K >= 2 ? arma::datum::nan : 0.0};
    const double cv_loss = arma::mean(fold_losses);
    const double cv_se = arma::stddev(fold_losses) / std::sqrt(static_cast<double>(K));
    return {cv_loss, cv_se};
}

// K-fold cross-validation of the bandwidths. Row 1 of the result holds the
// mean held-out loss of each bandwidth, row 2 its standard error.
// [[Rcpp::export]]
arma::mat tarvex_cv_cpp(int n_beta, int n_gamma, double r, double tau,
                        const arma::vec& bandwidths, int n_folds,
                        const arma::uvec& subject_fold,
                        const arma::uvec& record_subject,
                        const arma::mat& cov_design,
                        const arma::mat& basis_event,
                        const arma::vec& surv_time, const arma::vec& obs_time,
                        const arma::vec& event_indicator,
                        const arma::vec& quad_nodes,
                        const arma::vec& quad_weights,
                        const arma::mat& basis_quad,
                        const arma::vec& quad_times,
                        const arma::mat& cumhaz_basis,
                        const arma::vec& cumhaz_weight,
                        const arma::uvec& cumhaz_record,
                        const arma::uvec& cumhaz_subject,
                        const arma::mat& event_basis,
                        const arma::uvec& event_record,
                        const arma::vec& event_status, int n_subject,
                        int maxeval, double xtol_rel, bool quiet,
                        Rcpp::Function weight, const arma::vec& kernel_support,
                        bool one_sided) {
    const cv_data d{n_beta,          n_gamma,       r,              tau,
                    subject_fold,    record_subject, cov_design,    basis_event,
                    surv_time,       obs_time,      event_indicator, quad_nodes,
                    quad_weights,    basis_quad,    cumhaz_basis,   cumhaz_weight,
                    cumhaz_record,   cumhaz_subject, event_basis,   event_record,
                    event_status,    n_subject,     maxeval,        xtol_rel};
    const arma::uword B = bandwidths.n_elem;
    // With no bandwidth nothing is read beyond the fold table.
    if (B > 0) check_cv_inputs(d, n_folds, kernel_support);

    arma::mat joined;
    if (r != 0.0) joined = arma::join_rows(cov_design, basis_event);
    const std::vector<arma::uvec> members = collect_fold_members(subject_fold, n_folds);
    arma::mat result(2, B, arma::fill::zeros);
    if (B == 0) return result;

    for (arma::uword b = 0; b < B; ++b) {
        poll_interrupt();
        const double h = bandwidths[b];
        if (!quiet) Rcpp::Rcout << "Evaluating bandwidth h = " << h << "\n";

        bandwidth_kernel kern;
        kern.event_weight = eval_event_weights(weight, surv_time, obs_time, h, one_sided);
        kern.node_kernel = eval_node_kernel(weight, quad_times, obs_time, h, one_sided);
        if (r != 0.0)
            kern.support = find_support(surv_time, obs_time, quad_times, h,
                                        kernel_support, one_sided,
                                        kern.event_weight, kern.node_kernel);

        arma::vec losses(static_cast<arma::uword>(n_folds));
        for (int j = 1; j <= n_folds; ++j) {
            const fold_plan plan = plan_fold(d, static_cast<arma::uword>(j));
            losses[j - 1] = fold_loss(d, plan, members[j - 1], kern, joined, h);
        }

        const std::pair<double, double> summary = summarise_folds(losses);
        result(0, b) = summary.first;
        result(1, b) = summary.second;
    }
    return result;
}
