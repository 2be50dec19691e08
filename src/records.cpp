// records.cpp: checks and derived columns of the record table.

#include "records.h"

#include <algorithm>

// Both lengths are held against surv_time, which defines N. This has to pass before event_flags(),
// whose is_event() reads the two vectors by index without a length test.
void check_record_vectors(const record_table& rec) {
    const arma::uword N = rec.N();
    check_length("event_indicator", rec.event_indicator.n_elem, N, "one per record");
    check_length("event_weight", rec.event_weight.n_elem, N, "one per record");
}

std::vector<char> event_flags(const record_table& rec) {
    const arma::uword N = rec.N();
    std::vector<char> flagged(N);
    for (arma::uword i = 0; i < N; ++i) flagged[i] = rec.is_event(i);
    return flagged;
}

std::vector<int> subjects_from_ids(const arma::vec& subject_id, arma::uword N,
                                   int n_subject) {
    check_length("subject_id", subject_id.n_elem, N, "one per record");
    std::vector<int> subject(N);
    for (arma::uword i = 0; i < N; ++i) subject[i] = subject_index(subject_id[i], n_subject);
    return subject;
}

std::vector<int> subjects_from_numbers(const Rcpp::IntegerVector& subject, arma::uword N,
                                       int n_subject) {
    // Checked first because the count is cast to an unsigned bound below, where a negative one
    // would turn huge.
    check_count("n_subject", n_subject);
    if (static_cast<arma::uword>(subject.size()) != N)
        Rcpp::stop("'subject' has %u element%s; expected %u (one per record)",
                   static_cast<arma::uword>(subject.size()), subject.size() == 1 ? "" : "s", N);
    check_indices("subject", subject, static_cast<arma::uword>(n_subject),
                  "the subject count 'n_subject'");
    return std::vector<int>(subject.begin(), subject.end());
}

// Flagged times 5, 5, 3 and an unflagged 7 give time = {3, 5} and of = {1, 1, 0, -1}.
event_times distinct_event_times(const arma::vec& surv_time, const std::vector<char>& flagged) {
    const arma::uword N = surv_time.n_elem;
    event_times et;
    // NaN is kept out because it has no place in the order and would break both the sort and the
    // search.
    for (arma::uword i = 0; i < N; ++i)
        if (flagged[i] && !std::isnan(surv_time[i])) et.time.push_back(surv_time[i]);
    std::sort(et.time.begin(), et.time.end());
    et.time.erase(std::unique(et.time.begin(), et.time.end()), et.time.end());
    et.of.assign(N, -1);
    // last is the latest record that was given a position; N means none yet.
    for (arma::uword i = 0, last = N; i < N; ++i) {
        if (!flagged[i] || std::isnan(surv_time[i])) continue;
        // the records of a subject follow one another with the same time
        et.of[i] = last < N && surv_time[i] == surv_time[last]
                       ? et.of[last]
                       : std::lower_bound(et.time.begin(), et.time.end(), surv_time[i]) -
                             et.time.begin();
        last = i;
    }
    return et;
}

void check_quadrature(const quadrature& quad) {
    check_length("quad_weights", quad.weights.n_elem, quad.size(), "one per quadrature node");
}

// Sizes are checked before event_flags() reads the vectors. The result refers to the caller's
// design and vectors, which must outlive it; the transposed design, the flags and the subjects are
// its own.
hazard_inputs checked_hazard_inputs(const arma::mat& cov_design, const arma::vec& surv_time,
                                    const arma::vec& event_indicator,
                                    const arma::vec& event_weight, const arma::vec& obs_time,
                                    const Rcpp::IntegerVector& subject, int n_subject) {
    const record_table rec{cov_design, surv_time, event_indicator, event_weight};
    const arma::uword N = rec.N();
    check_rows("cov_design", cov_design.n_rows, N, "one per record");
    check_record_vectors(rec);
    check_length("obs_time", obs_time.n_elem, N, "one per record");
    // Infinite times are refused as well as NaN, and the message counts positions from 1.
    for (arma::uword j = 0; j < N; ++j)
        if (!std::isfinite(obs_time[j]))
            Rcpp::stop("'obs_time' holds %g at position %u; expected finite visit times",
                       obs_time[j], j + 1);
    std::vector<int> subject_of = subjects_from_numbers(subject, N, n_subject);
    return hazard_inputs{rec, obs_time, design_columns(cov_design), event_flags(rec),
                         std::move(subject_of), n_subject};
}
