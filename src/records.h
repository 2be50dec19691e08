// records.h: the record table that the hazard models and the sieve
// likelihood read, and the quadrature rule of their time integrals.
//
// A record is one covariate observation (a visit): row j of cov_design holds
// its covariates z_j; surv_time[j] and event_indicator[j] are the follow-up
// time and the event status of its subject; event_weight[j] is the kernel
// weight of the visit at that follow-up time. N is the length of surv_time.
//
// Conventions every module keeps:
// - an event record has status exactly 1 and a weight that is not exactly 0
//   (a NaN weight counts): is_event(), the one place the test is written;
// - record j is at risk at time t when T_j >= t (ties at risk; NaN never);
// - records are never reordered: sums over records take them in input order.
//
// The routines fixed by the package's compiled interface tolerate a design
// with fewer rows than records and fail with the linear-algebra library's
// message when a row they need is missing (design_columns::row); the
// package's own routines check every size up front (hazard_inputs).

#ifndef TARVEX_RECORDS_H
#define TARVEX_RECORDS_H

#include "tarvex.h"

// ---------------------------------------------------------------------------
// The record table

inline bool is_event(double status, double weight) {
    return status == 1.0 && weight != 0.0;
}

struct record_table {
    const arma::mat& cov_design;
    const arma::vec& surv_time;          // defines N
    const arma::vec& event_indicator;
    const arma::vec& event_weight;

    arma::uword N() const { return surv_time.n_elem; }
    bool is_event(arma::uword i) const {
        return ::is_event(event_indicator[i], event_weight[i]);
    }
};

// The per-record vectors that every record's event test reads must cover
// the records.
void check_record_vectors(const record_table& rec);

// The event test of every record.
std::vector<char> event_flags(const record_table& rec);

// The covariate rows as columns (the design transposed once), so that sums
// over records read each z_j contiguously. row(i) raises the library's row
// error for a row the design does not have.
struct design_columns {
    const arma::mat& design;
    arma::mat Zt;                        // p x (rows of design)

    explicit design_columns(const arma::mat& cov_design)
        : design(cov_design), Zt(cov_design.t()) {}

    arma::uword p() const { return Zt.n_rows; }
    arma::uword rows() const { return Zt.n_cols; }
    const double* row(arma::uword i) const {
        if (i >= Zt.n_cols) raise_missing_row(design, i);
        return Zt.colptr(i);
    }
};

// ---------------------------------------------------------------------------
// Subjects
//
// The 0-based subject of every record, -1 for none. From 1-based numbers
// stored as doubles (the fixed routines: subject_index()), or from 0-based
// integers that must all be valid (the package's own routines).

std::vector<int> subjects_from_ids(const arma::vec& subject_id, arma::uword N,
                                   int n_subject);
std::vector<int> subjects_from_numbers(const Rcpp::IntegerVector& subject, arma::uword N,
                                       int n_subject);

// ---------------------------------------------------------------------------
// Distinct event times
//
// The distinct follow-up times of the flagged records, ascending, and each
// flagged record's position among them (-1: not flagged, or a NaN time).

struct event_times {
    std::vector<double> time;
    std::vector<long long> of;
};

event_times distinct_event_times(const arma::vec& surv_time, const std::vector<char>& flagged);

// ---------------------------------------------------------------------------
// Quadrature rule on [0, tau]
//
// Nodes z_j and weights w_j on [-1, 1] mapped onto [0, tau]: the node time
// (z_j + 1) tau/2 and the weight w_j tau/2. Every integral over time (the
// likelihood's cumulative hazard, the variance's node terms, the additive
// model's integral, the barrier's term table, the cross-validation's node
// kernel) maps its nodes here.

struct quadrature {
    const arma::vec& nodes;              // defines Q
    const arma::vec& weights;
    double half;                         // tau / 2

    quadrature(const arma::vec& quad_nodes, const arma::vec& quad_weights, double tau)
        : nodes(quad_nodes), weights(quad_weights), half(0.5 * tau) {}

    arma::uword size() const { return nodes.n_elem; }
    double time(arma::uword j) const { return (nodes[j] + 1.0) * half; }
    double weight(arma::uword j) const { return half * weights[j]; }
};

// The weights must cover the nodes.
void check_quadrature(const quadrature& quad);

// ---------------------------------------------------------------------------
// The hazard records of the package's own routines
//
// The record table with each visit's time and subject, every size checked
// once when it is built: a design row and an entry of every per-record
// vector for each record, finite visit times, subjects in [0, n_subject).

struct hazard_inputs {
    record_table rec;
    const arma::vec& obs_time;
    design_columns Z;
    std::vector<char> flagged;           // is_event() of every record
    std::vector<int> subject;            // 0-based
    int n_subject;

    arma::uword N() const { return rec.N(); }
    arma::uword p() const { return Z.p(); }
};

hazard_inputs checked_hazard_inputs(const arma::mat& cov_design, const arma::vec& surv_time,
                                    const arma::vec& event_indicator,
                                    const arma::vec& event_weight, const arma::vec& obs_time,
                                    const Rcpp::IntegerVector& subject, int n_subject);

#endif
