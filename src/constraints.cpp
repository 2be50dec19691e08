// constraints.cpp: the support of the kernel weights and the constraint rows
// built from it (constraints.h).

#include "constraints.h"
#include "node_pairs.h"
#include "risk_sets.h"

#include <algorithm>

// Finds which event terms and which node-record terms can carry weight at bandwidth h, then copies
// their design rows into two constraint matrices. Both find_support() overloads flag events
// through event_support(); for pairs, one tests every record at every node against a kernel
// matrix, while the other narrows the scan to a time window when the kernel is compact.
// build_constraint_rows() then filters the result by a training mask, so one support search can
// serve several masks. The sets hold row indices, so records and nodes must keep the same order
// between the two steps.
static bool in_support(double u, double lo, double hi) { return lo <= u && u <= hi; }

// A non-zero weight rescues a lag outside the support, but not a lag <= 0 under a one-sided
// kernel. With h = 0.5 and support [-1, 1], a lag of 0.6 scales to 1.2 and is kept only if its
// weight is not 0.
static arma::uvec event_support(const arma::vec& surv_time, const arma::vec& obs_time, double h,
                                double lo, double hi, bool one_sided,
                                const arma::vec& event_weight) {
    const arma::uword N = surv_time.n_elem;
    arma::uvec support(N);
    for (arma::uword k = 0; k < N; ++k) {
        const double d = surv_time[k] - obs_time[k];
        if (!in_support(d / h, lo, hi) && event_weight[k] == 0.0)
            support[k] = 0;
        else
            support[k] = (!one_sided || d > 0.0) ? 1 : 0;
    }
    return support;
}

kernel_support_sets find_support(const arma::vec& surv_time, const arma::vec& obs_time,
                                 const arma::vec& quad_times, double h, double lo, double hi,
                                 bool one_sided, const arma::vec& event_weight,
                                 const arma::mat& node_kernel) {
    const arma::uword N = surv_time.n_elem, Q = quad_times.n_elem;
    kernel_support_sets sets;
    sets.event_support = event_support(surv_time, obs_time, h, lo, hi, one_sided, event_weight);
    for (arma::uword q = 0; q < Q; ++q) {
        for (arma::uword k = 0; k < N; ++k) {
            // Written as a negated comparison so that a NaN time is skipped too; a record whose
            // time equals the node's is also left out.
            if (!(surv_time[k] > quad_times[q])) continue;
            const double L = quad_times[q] - obs_time[k];
            if (!in_support(L / h, lo, hi) && node_kernel.at(q, k) == 0.0) continue;
            if (one_sided && !(L > 0.0)) continue;
            sets.support_pairs.push_back({q, k});
        }
    }
    return sets;
}

kernel_support_sets find_support(const arma::vec& surv_time, const arma::vec& obs_time,
                                 const arma::vec& quad_times, const kernel_at_bandwidth& K,
                                 const arma::vec& event_weight) {
    const arma::uword N = surv_time.n_elem, Q = quad_times.n_elem;
    const double h = K.h, lo = K.K->support_lo, hi = K.K->support_hi;
    kernel_support_sets sets;
    sets.event_support = event_support(surv_time, obs_time, h, lo, hi, K.one_sided,
                                       event_weight);
    // The window of the support, closed whatever the kernel's value at its
    // edges: a copy of the kernel's entry that counts |u| = 1 in.
    kernel_entry closed = *K.K;
    // Only the local copy changes, so K keeps its own edge rule. window_kernel points at this copy
    // and must not outlive it.
    closed.closed = true;
    const kernel_at_bandwidth window_kernel{&closed, h, K.one_sided};
    const bool compact = K.K->compact();
    visits_by_time vo;
    if (compact) vo = order_visits(obs_time);
    std::vector<arma::uword> candidate;
    std::vector<std::uint64_t> marks;
    for (arma::uword q = 0; q < Q; ++q) {
        candidate.clear();
        if (compact) {
            window_records(window_kernel, vo, quad_times[q], candidate, marks);
        } else {
            for (arma::uword k = 0; k < N; ++k) candidate.push_back(k);
        }
        for (const arma::uword k : candidate) {
            // The exact tests run again on every candidate, so a window that is too wide does no
            // harm, but a record it misses would lose its constraint row.
            if (!(surv_time[k] > quad_times[q])) continue;
            const double L = quad_times[q] - obs_time[k];
            if (!in_support(L / h, lo, hi)) continue;
            if (K.one_sided && !(L > 0.0)) continue;
            sets.support_pairs.push_back({q, k});
        }
    }
    return sets;
}

constraint_rows build_constraint_rows(const std::vector<char>& train_mask,
                                      const kernel_support_sets& sets, const arma::mat& joined,
                                      const arma::mat& cov_design, const arma::mat& basis_quad,
                                      double r, arma::uword n_theta) {
    constraint_rows out;
    // Returns before joined is read, so the caller need not form it when r is 0.
    if (r == 0.0) {
        out.event.set_size(0, n_theta);
        out.pair.set_size(0, n_theta);
        return out;
    }

    // Indices are gathered first so that the matrix is sized once.
    std::vector<arma::uword> event_rows;
    for (arma::uword k = 0; k < train_mask.size(); ++k)
        if (train_mask[k] && sets.event_support[k] != 0) event_rows.push_back(k);
    if (event_rows.empty()) {
        out.event.set_size(0, n_theta);
    } else {
        out.event.set_size(event_rows.size(), joined.n_cols);
        for (arma::uword i = 0; i < event_rows.size(); ++i) {
            const arma::uword k = event_rows[i];
            // Checked here because at() does no bounds checking.
            if (k >= joined.n_rows) raise_missing_row(joined, k);
            for (arma::uword c = 0; c < joined.n_cols; ++c) out.event.at(i, c) = joined.at(k, c);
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
            // The basis columns follow the p covariate columns: with p = 2 and q = 3, record 7
            // fills columns 0-1 and node 4 fills columns 2-4. The width p + q has to equal n_theta
            // to match the empty case.
            for (arma::uword c = 0; c < q; ++c) out.pair.at(i, p + c) = basis_quad.at(j, c);
        }
    }
    return out;
}
