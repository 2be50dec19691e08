// bandwidth_cv.cpp: the carried-forward likelihood and the cross-validation
// of the bandwidth (bandwidth_cv.h).
//
// Malformed inputs whose failure the linear-algebra library reports at a
// defined moment (sizes of products and sums, rows and elements cut from a
// matrix) are left to it; the inputs it would read unchecked are guarded up
// front, before any work.

#include "bandwidth_cv.h"
#include "node_pairs.h"

#include <limits>
#include <utility>

// ---------------------------------------------------------------------------
// Carried-forward likelihood

// Linear predictor at carried-forward records: basis * gamma plus the rows of
// cov_design picked by `record` times beta, formed in that order so that each
// malformed input fails with the library's message for its step.
static arma::vec carried_forward_predictor(const arma::mat& basis, const arma::uvec& record,
                                           const arma::mat& cov_design, const arma::vec& beta,
                                           const arma::vec& gamma) {
    const arma::vec sieve = basis * gamma;
    const arma::mat carried = cov_design.rows(record);
    const arma::vec covariate = carried * beta;
    return sieve + covariate;
}

// The integration points are read without bounds checks (weight and subject of
// every point); they are not examined at all when there are none.
static void check_cumhaz_points(const arma::mat& cumhaz_basis, const arma::vec& cumhaz_weight,
                                const arma::uvec& cumhaz_subject, int n_subject) {
    const arma::uword P = cumhaz_basis.n_rows;
    if (P == 0) return;
    check_length("cumhaz_weight", cumhaz_weight.n_elem, P, "one per row of 'cumhaz_basis'");
    check_length("cumhaz_subject", cumhaz_subject.n_elem, P, "one per row of 'cumhaz_basis'");
    check_indices("cumhaz_subject", cumhaz_subject, static_cast<arma::uword>(n_subject),
                  "the subject count 'n_subject'");
}

// A subject listed twice counts twice; an empty list gives NaN. Unlike the
// kernel-weighted objective, an event term whose link underflows to 0 is
// kept: log(0) makes the loss +Inf.
double carried_forward_nll(const arma::mat& cumhaz_basis, const arma::vec& cumhaz_weight,
                           const arma::uvec& cumhaz_record, const arma::uvec& cumhaz_subject,
                           const arma::mat& event_basis, const arma::uvec& event_record,
                           const arma::vec& event_status, int n_subject,
                           const arma::mat& cov_design, const arma::vec& beta,
                           const arma::vec& gamma, double r, const arma::uvec& eval_subjects) {
    check_count("n_subject", n_subject);
    check_cumhaz_points(cumhaz_basis, cumhaz_weight, cumhaz_subject, n_subject);
    check_indices("eval_subjects", eval_subjects, static_cast<arma::uword>(n_subject),
                  "the subject count 'n_subject'");
    check_indices("eval_subjects", eval_subjects, event_basis.n_rows, "rows of 'event_basis'");
    check_indices("eval_subjects", eval_subjects, event_status.n_elem,
                  "elements of 'event_status'");

    std::vector<double> cumhaz(static_cast<std::size_t>(n_subject), 0.0);
    if (cumhaz_basis.n_rows > 0) {
        const arma::vec eta =
            carried_forward_predictor(cumhaz_basis, cumhaz_record, cov_design, beta, gamma);
        for (arma::uword l = 0; l < eta.n_elem; ++l)
            cumhaz[cumhaz_subject[l]] += cumhaz_weight[l] * hazard_link(eta[l], r);
    }
    const arma::vec eta_event =
        carried_forward_predictor(event_basis, event_record, cov_design, beta, gamma);

    double L = 0.0;
    for (const arma::uword s : eval_subjects)
        L += event_status[s] * std::log(hazard_link(eta_event[s], r)) - cumhaz[s];
    return -L / static_cast<double>(eval_subjects.n_elem);
}

// ---------------------------------------------------------------------------
// Kernel inputs of one bandwidth

namespace {

// The one-sided kernel keeps only positive lags (covariate observed strictly
// before the time in question). It multiplies rather than overwrites, so a
// value that is not finite still turns into NaN, as the product says.
double one_sided_factor(double lag) { return lag > 0.0 ? 1.0 : 0.0; }

struct bandwidth_kernel {
    arma::vec event_weight;
    arma::mat node_kernel;
    kernel_support_sets support;   // filled only when r != 0
};

// Event weights K_h(d_k) with d_k = surv_time_k - obs_time_k: `weight` is
// called once, on the N x 1 matrix of scaled lags, and may return any shape
// holding one value per lag.
arma::vec function_event_weights(const Rcpp::Function& weight, const arma::vec& surv_time,
                                 const arma::vec& obs_time, double h, bool one_sided) {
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
arma::mat function_node_kernel(const Rcpp::Function& weight, const arma::vec& quad_times,
                               const arma::vec& obs_time, double h, bool one_sided) {
    const arma::uword Q = quad_times.n_elem, N = obs_time.n_elem;
    Rcpp::NumericMatrix scaled(static_cast<int>(Q), static_cast<int>(N));
    double* u = scaled.begin();
    for (arma::uword k = 0; k < N; ++k)
        for (arma::uword q = 0; q < Q; ++q) u[k * Q + q] = (quad_times[q] - obs_time[k]) / h;

    const Rcpp::Shield<SEXP> value(weight(scaled));
    arma::mat node_kernel = Rcpp::as<arma::mat>(value);
    if (node_kernel.n_rows != Q || node_kernel.n_cols != N)
        Rcpp::stop("'weight' did not preserve the shape of its argument: given a "
                   "%dx%d matrix it returned %dx%d",
                   static_cast<int>(Q), static_cast<int>(N),
                   static_cast<int>(node_kernel.n_rows), static_cast<int>(node_kernel.n_cols));

    node_kernel /= h;
    if (one_sided)
        for (arma::uword k = 0; k < N; ++k)
            for (arma::uword q = 0; q < Q; ++q)
                node_kernel.at(q, k) *= one_sided_factor(quad_times[q] - obs_time[k]);
    return node_kernel;
}

// The event weights from the kernel table, by the same arithmetic: K at the
// scaled lag, divided by h, times the one-sided factor, and times the
// subject weights. The kernel is the table's own function, so these are
// the numbers the R function made of the table returns to the routine above.
// The nodes get no kernel matrix: their pairs are listed (table_pairs()).
bandwidth_kernel table_kernel(const kernel_entry& K, const arma::vec& surv_time,
                              const arma::vec& obs_time, double h, bool one_sided,
                              const fold_terms& terms) {
    const arma::uword N = obs_time.n_elem;
    bandwidth_kernel kern;
    kern.event_weight.set_size(N);
    for (arma::uword k = 0; k < N; ++k) {
        const double lag = surv_time[k] - obs_time[k];
        kern.event_weight[k] = kernel_value(K, lag / h) / h;
        if (one_sided) kern.event_weight[k] *= one_sided_factor(lag);
    }
    if (!terms.weight.is_empty()) kern.event_weight %= terms.weight;
    return kern;
}

// The pairs of the likelihood's integral over all records at bandwidth h,
// from the visits in time order: the pairs, in the same order and with the
// same weights, that the node kernel K_h(t_q - s_k) times the subject
// weights, zero for the other strata's nodes, would give.
integral_pairs table_pairs(const cv_data& d, const quadrature& quad, const arma::vec& quad_times,
                           const kernel_at_bandwidth& K, const fold_terms& terms) {
    std::vector<int> record_stratum, node_stratum;
    if (terms.n_strata > 1) {
        record_stratum = terms.stratum;
        const arma::uword Q = quad.size() / terms.n_strata;
        node_stratum.resize(quad.size());
        for (arma::uword q = 0; q < quad.size(); ++q) node_stratum[q] = static_cast<int>(q / Q);
    }
    return list_likelihood_pairs(K, quad_times, quad, d.obs_time, d.surv_time, terms.weight,
                                 record_stratum, node_stratum);
}

// The support lists (node, record) pairs whose lag lies in the kernel's
// support whatever the kernel's value; a node of another stratum never
// reaches the record, and a constraint there would bind the other
// stratum's baseline to this record's covariates.
void within_strata(kernel_support_sets& sets, const fold_terms& terms, arma::uword n_nodes) {
    if (terms.n_strata <= 1) return;
    const arma::uword Q = n_nodes / terms.n_strata;
    std::vector<node_record_pair> kept;
    kept.reserve(sets.support_pairs.size());
    for (const node_record_pair& pr : sets.support_pairs)
        if (pr.node / Q == static_cast<arma::uword>(terms.stratum[pr.record])) kept.push_back(pr);
    sets.support_pairs.swap(kept);
}

// ---------------------------------------------------------------------------
// Folds

// Fold j (1-based) holds out the subjects whose fold number is j, in
// increasing order; subjects with a number outside 1..n_folds always train.
// A negative n_folds fails as the container reports an impossible size.
std::vector<arma::uvec> collect_fold_members(const arma::uvec& subject_fold, int n_folds) {
    std::vector<arma::uvec> members(n_folds);
    for (int j = 1; j <= n_folds; ++j)
        members[j - 1] = arma::find(subject_fold == static_cast<arma::uword>(j));
    return members;
}

// Training records of one fold.
struct fold_plan {
    std::vector<char> train_mask;  // per record: 1 when its subject trains
    arma::uvec train;              // the training records, increasing
    int n_train_subjects;          // distinct subjects owning training records
};

fold_plan plan_fold(const cv_data& d, arma::uword j) {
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

// The bandwidth-free part of one fold's fit: its training records' rows.
struct fold_records {
    arma::mat cov, basis;
    arma::vec surv, status;

    fold_records(const cv_data& d, const arma::uvec& tr)
        : cov(d.cov_design.rows(tr)), basis(d.basis_event.rows(tr)), surv(d.surv_time.elem(tr)),
          status(d.event_indicator.elem(tr)) {}
};

// The held-out loss of a fit: its subjects scored with the carried-forward
// likelihood. A failed fit or a loss that is not finite (an empty fold gives
// NaN) counts as +Inf.
double held_out_loss(const cv_data& d, const fit_result& fit, const arma::uvec& held_out) {
    const double inf = std::numeric_limits<double>::infinity();
    if (fit.status < 0) return inf;
    const arma::vec theta(fit.solution);
    const arma::vec gamma = theta.tail(static_cast<arma::uword>(d.n_gamma));
    const arma::vec beta = theta.head(static_cast<arma::uword>(d.n_beta));
    const double v = carried_forward_nll(d.cumhaz_basis, d.cumhaz_weight, d.cumhaz_record,
                                         d.cumhaz_subject, d.event_basis, d.event_record,
                                         d.event_status, d.n_subject, d.cov_design, beta,
                                         gamma, d.r, held_out);
    return std::abs(v) <= std::numeric_limits<double>::max() ? v : inf;
}

arma::uword theta_size(const cv_data& d) {
    return static_cast<arma::uword>(
        std::max(0LL, static_cast<long long>(d.n_beta) + d.n_gamma));
}

// Held-out loss of one fold, the fold prepared here: its constraint rows,
// then its training rows cut from the data and the bandwidth's kernel, then
// the fit. A fold with no training records cannot be fitted: its objective
// would be 0/0 everywhere, which a run without an evaluation limit need never
// leave, so it is not attempted.
double fold_loss(const cv_data& d, const fold_plan& plan, const arma::uvec& held_out,
                 const bandwidth_kernel& kern, const arma::mat& joined) {
    if (plan.train.n_elem == 0) return std::numeric_limits<double>::infinity();
    const constraint_rows rows = build_constraint_rows(
        plan.train_mask, kern.support, joined, d.cov_design, d.basis_quad, d.r, theta_size(d));
    const arma::uvec& tr = plan.train;
    const fold_records fr(d, tr);
    const arma::vec weight_tr = kern.event_weight.elem(tr);
    const arma::mat kernel_tr = kern.node_kernel.cols(tr);
    const likelihood_data lik{plan.n_train_subjects, d.n_beta, d.n_gamma, d.r,
                              record_table{fr.cov, fr.surv, fr.status, weight_tr}, fr.basis,
                              quadrature(d.quad_nodes, d.quad_weights, d.tau), d.basis_quad,
                              kernel_tr};
    return held_out_loss(d, fit_with_restart(lik, rows.event, rows.pair, d.maxeval, d.xtol_rel),
                         held_out);
}

// A fold prepared once for every bandwidth: its plan, its training rows, and
// each record's position among them (-1: held out).
struct prepared_fold {
    fold_plan plan;
    fold_records records;
    std::vector<long long> position;

    prepared_fold(const cv_data& d, arma::uword j)
        : plan(plan_fold(d, j)), records(d, plan.train), position(d.surv_time.n_elem, -1) {
        for (arma::uword i = 0; i < plan.train.n_elem; ++i) position[plan.train[i]] = i;
    }
};

// The pairs of a fold's fit: the pairs of all records at this bandwidth,
// restricted to the fold's training records and renumbered among them: the
// same pairs in the same order as a listing over the fold's own columns of
// the node kernel, without cutting those columns out. (A listing of no nodes
// has no entries.)
integral_pairs fold_pairs(const integral_pairs& all, const prepared_fold& f) {
    const std::size_t Q = all.first.empty() ? 0 : all.first.size() - 1;
    integral_pairs out;
    out.listed = true;
    if (Q == 0) return out;
    std::size_t n_pairs = 0;
    for (arma::uword k : all.record) n_pairs += f.position[k] >= 0;
    out.record.reserve(n_pairs);
    out.kernel.reserve(n_pairs);
    out.first.reserve(Q + 1);
    for (std::size_t j = 0; j < Q; ++j) {
        out.first.push_back(out.record.size());
        for (std::size_t e = all.first[j]; e < all.first[j + 1]; ++e) {
            const long long k = f.position[all.record[e]];
            if (k < 0) continue;
            out.record.push_back(static_cast<arma::uword>(k));
            out.kernel.push_back(all.kernel[e]);
        }
    }
    out.first.push_back(out.record.size());
    return out;
}

double prepared_fold_loss(const cv_data& d, const prepared_fold& f, const arma::uvec& held_out,
                          const bandwidth_kernel& kern, const integral_pairs& all_pairs,
                          const arma::mat& joined) {
    if (f.plan.train.n_elem == 0) return std::numeric_limits<double>::infinity();
    const constraint_rows rows = build_constraint_rows(
        f.plan.train_mask, kern.support, joined, d.cov_design, d.basis_quad, d.r, theta_size(d));
    const arma::vec weight_tr = kern.event_weight.elem(f.plan.train);
    const arma::mat no_kernel;   // the pairs are listed
    const likelihood_data lik{f.plan.n_train_subjects, d.n_beta, d.n_gamma, d.r,
                              record_table{f.records.cov, f.records.surv, f.records.status,
                                           weight_tr},
                              f.records.basis, quadrature(d.quad_nodes, d.quad_weights, d.tau),
                              d.basis_quad, no_kernel, /* factored = */ true};
    return held_out_loss(d, fit_with_restart(lik, rows.event, rows.pair, d.maxeval, d.xtol_rel,
                                             fold_pairs(all_pairs, f)),
                         held_out);
}

// cv_loss and cv_se of one bandwidth. For finite losses these are the
// library's mean and sample standard deviation (divisor K - 1, 0 for K = 1)
// over sqrt(K). An infinite fold loss makes the mean +Inf and the standard
// error NaN (K >= 2); that is set directly, because the library's mean falls
// back to a running mean once the plain sum is not finite, and a running mean
// turns Inf - Inf into NaN. With no folds the library's mean raises its own
// "no elements" error; nothing has been fitted by then.
std::pair<double, double> summarise_folds(const arma::vec& fold_losses) {
    const arma::uword K = fold_losses.n_elem;
    if (K > 0 && fold_losses.has_inf())
        return {arma::datum::inf, K >= 2 ? arma::datum::nan : 0.0};
    const double cv_loss = arma::mean(fold_losses);
    const double cv_se = arma::stddev(fold_losses) / std::sqrt(static_cast<double>(K));
    return {cv_loss, cv_se};
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks

// The subject of every record, the fold table at those subjects, the
// carried-forward data of every subject a fold holds out, the support
// bounds, the quadrature weights and the coefficient counts.
void check_cv_inputs(const cv_data& d, int n_folds, const arma::vec& kernel_support) {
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
        if (n_folds >= 1 && f >= 1 && f <= static_cast<arma::uword>(n_folds)) held_out_end = s + 1;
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
    check_cumhaz_points(d.cumhaz_basis, d.cumhaz_weight, d.cumhaz_subject, d.n_subject);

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

// ---------------------------------------------------------------------------
// The drivers

arma::mat cross_validate_with_function(const cv_data& d, const arma::vec& bandwidths,
                                       int n_folds, const arma::vec& quad_times, bool quiet,
                                       const Rcpp::Function& weight,
                                       const arma::vec& kernel_support, bool one_sided) {
    const arma::uword B = bandwidths.n_elem;
    // With no bandwidth nothing is read beyond the fold table.
    if (B > 0) check_cv_inputs(d, n_folds, kernel_support);

    arma::mat joined;
    if (d.r != 0.0) joined = arma::join_rows(d.cov_design, d.basis_event);
    const std::vector<arma::uvec> members = collect_fold_members(d.subject_fold, n_folds);
    arma::mat result(2, B, arma::fill::zeros);
    if (B == 0) return result;

    for (arma::uword b = 0; b < B; ++b) {
        poll_interrupt();
        const double h = bandwidths[b];
        if (!quiet) Rcpp::Rcout << "Evaluating bandwidth h = " << h << "\n";

        bandwidth_kernel kern;
        kern.event_weight = function_event_weights(weight, d.surv_time, d.obs_time, h, one_sided);
        kern.node_kernel = function_node_kernel(weight, quad_times, d.obs_time, h, one_sided);
        if (d.r != 0.0)
            kern.support = find_support(d.surv_time, d.obs_time, quad_times, h,
                                        kernel_support[0], kernel_support[1], one_sided,
                                        kern.event_weight, kern.node_kernel);

        arma::vec losses(static_cast<arma::uword>(n_folds));
        for (int j = 1; j <= n_folds; ++j) {
            const fold_plan plan = plan_fold(d, static_cast<arma::uword>(j));
            losses[j - 1] = fold_loss(d, plan, members[j - 1], kern, joined);
        }
        const std::pair<double, double> summary = summarise_folds(losses);
        result(0, b) = summary.first;
        result(1, b) = summary.second;
    }
    return result;
}

arma::mat cross_validate_with_table(const cv_data& d, const arma::vec& bandwidths,
                                    int n_folds, const kernel_entry& K, bool one_sided,
                                    const fold_terms& terms) {
    const arma::uword N = d.surv_time.n_elem, B = bandwidths.n_elem;
    const quadrature quad(d.quad_nodes, d.quad_weights, d.tau);
    const arma::vec support{K.support_lo, K.support_hi};
    check_cv_inputs(d, n_folds, support);
    check_count("n_folds", n_folds);
    check_rows("cov_design", d.cov_design.n_rows, N, "one per record");
    check_rows("basis_event", d.basis_event.n_rows, N, "one per record");
    check_length("obs_time", d.obs_time.n_elem, N, "one per record");
    check_length("event_indicator", d.event_indicator.n_elem, N, "one per record");
    check_rows("basis_quad", d.basis_quad.n_rows, quad.size(), "one per quadrature node");
    if (d.cov_design.n_cols != static_cast<arma::uword>(d.n_beta) ||
        d.basis_event.n_cols != static_cast<arma::uword>(d.n_gamma) ||
        d.basis_quad.n_cols != static_cast<arma::uword>(d.n_gamma))
        Rcpp::stop("'cov_design' has %u columns and 'basis_event' and 'basis_quad' %u and %u; "
                   "expected n_beta = %d and n_gamma = %d", d.cov_design.n_cols,
                   d.basis_event.n_cols, d.basis_quad.n_cols, d.n_beta, d.n_gamma);
    for (double h : bandwidths)
        if (!(std::isfinite(h) && h > 0.0))
            Rcpp::stop("'bandwidths' holds %g; expected positive finite numbers", h);
    const arma::uword S = static_cast<arma::uword>(terms.n_strata);
    if (S > 1 && quad.size() % S != 0)
        Rcpp::stop("'quad_nodes' has %u nodes; expected one copy of the rule per stratum (%u)",
                   quad.size(), S);

    arma::vec quad_times(quad.size());
    for (arma::uword q = 0; q < quad.size(); ++q) quad_times[q] = quad.time(q);
    arma::mat joined;
    if (d.r != 0.0) joined = arma::join_rows(d.cov_design, d.basis_event);
    const std::vector<arma::uvec> members = collect_fold_members(d.subject_fold, n_folds);
    std::vector<prepared_fold> folds;
    for (int j = 1; j <= n_folds; ++j) folds.emplace_back(d, static_cast<arma::uword>(j));

    arma::mat result(2, B, arma::fill::zeros);
    for (arma::uword b = 0; b < B; ++b) {
        poll_interrupt();
        const double h = bandwidths[b];
        const kernel_at_bandwidth Kh{&K, h, one_sided};
        bandwidth_kernel kern = table_kernel(K, d.surv_time, d.obs_time, h, one_sided, terms);
        if (d.r != 0.0) {
            kern.support = find_support(d.surv_time, d.obs_time, quad_times, Kh,
                                        kern.event_weight);
            within_strata(kern.support, terms, quad.size());
        }
        // The pairs of all records, listed once; each fold takes its own.
        const integral_pairs all_pairs = table_pairs(d, quad, quad_times, Kh, terms);

        arma::vec losses(static_cast<arma::uword>(n_folds));
        for (int j = 1; j <= n_folds; ++j)
            losses[j - 1] = prepared_fold_loss(d, folds[j - 1], members[j - 1], kern, all_pairs,
                                               joined);
        const std::pair<double, double> summary = summarise_folds(losses);
        result(0, b) = summary.first;
        result(1, b) = summary.second;
    }
    return result;
}
