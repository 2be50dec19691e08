// kee.cpp: the Cox estimating function, its information and scores, the
// Newton search for its root, and the additive hazards estimator (kee.h).

#include "kee.h"

#include <cfloat>

// ---------------------------------------------------------------------------
// Cox

arma::vec cox_estequ(const record_table& rec, const design_columns& Z, risk_set_table& rs,
                     int n_subject) {
    const arma::uword N = rec.N(), p = Z.p();
    arma::vec A(p, arma::fill::zeros), B(p, arma::fill::zeros);
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!rec.is_event(i)) continue;
        const double* z = Z.row(i);
        const risk_sums_view s = rs.at(i);
        const double w = rec.event_weight[i];
        for (arma::uword c = 0; c < p; ++c) A[c] += w * z[c];
        if (s.S0 != 0.0)
            for (arma::uword c = 0; c < p; ++c) B[c] += w * (s.S1[c] / s.S0);
    }
    return (A - B) / static_cast<double>(n_subject);
}

void cox_information(const record_table& rec, const design_columns& Z, risk_set_table& rs,
                     const std::vector<int>& subject, arma::mat& info,
                     std::vector<arma::vec>* score) {
    const arma::uword N = rec.N(), p = Z.p();
    arma::vec zbar(p);
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!rec.is_event(i)) continue;
        const risk_sums_view s = rs.at(i);
        if (s.S0 == 0.0) continue;
        const double w = rec.event_weight[i];
        for (arma::uword c = 0; c < p; ++c) zbar[c] = s.S1[c] / s.S0;
        // S2 and zbar zbar' are exactly symmetric, so is V: fill both halves.
        for (arma::uword b = 0, m = 0; b < p; ++b) {
            for (arma::uword a = 0; a <= b; ++a, ++m) {
                const double v = s.S2[m] / s.S0 - zbar[a] * zbar[b];
                info.at(a, b) += w * v;
                if (a != b) info.at(b, a) += w * v;
            }
        }
        if (score == nullptr || subject[i] < 0) continue;
        const double* z = Z.row(i);
        double* u = (*score)[subject[i]].memptr();
        for (arma::uword c = 0; c < p; ++c) u[c] += w * (z[c] - zbar[c]);
    }
}

cox_pieces cox_pieces_from(const arma::mat& info, const std::vector<arma::vec>& score,
                           int n_subject) {
    const double n = static_cast<double>(n_subject);
    arma::mat U(score.size(), info.n_rows);
    for (arma::uword s = 0; s < score.size(); ++s) U.row(s) = score[s].t();
    return cox_pieces{arma::mat(info / n), U, arma::mat(U.t() * U / (n * n))};
}

namespace {

// Solves W x = b as R's solve() does: LAPACK's dgesv on a copy, then its
// dgecon estimate of the reciprocal condition number in the 1-norm. False
// where R's solve() stops: an exactly singular factor, or a reciprocal
// condition number below the machine epsilon. The Newton search then takes
// the very steps R's search took.
bool solve_as_r_does(const arma::mat& W, const arma::vec& b, arma::vec& x) {
    arma::blas_int n = static_cast<arma::blas_int>(W.n_rows), nrhs = 1, info = 0;
    if (n == 0) return false;
    arma::mat LU = W;
    x = b;
    char norm = '1';
    std::vector<double> work(4 * static_cast<std::size_t>(n));
    std::vector<arma::blas_int> ipiv(n), iwork(n);
    double anorm = arma::lapack::lange(&norm, &n, &n, LU.memptr(), &n, work.data());
    arma::lapack::gesv(&n, &nrhs, LU.memptr(), &n, ipiv.data(), x.memptr(), &n, &info);
    if (info != 0) return false;
    double rcond = 0.0;
    arma::lapack::gecon(&norm, &n, LU.memptr(), &n, &anorm, &rcond, work.data(), iwork.data(),
                        &info);
    return !(rcond < DBL_EPSILON);
}

// ||u|| as R's sqrt(sum(u^2)) forms it (the squares summed in long double),
// +Inf when an entry is not finite.
double estequ_size(const arma::vec& u) {
    if (!u.is_finite()) return arma::datum::inf;
    long double sum = 0.0L;
    for (double v : u) sum += v * v;
    return std::sqrt(static_cast<double>(sum));
}

constexpr int max_halvings = 30;

}  // namespace

cox_fit_result cox_newton(const record_table& rec, const design_columns& Z,
                          const std::vector<int>& subject, int n_subject,
                          const std::function<risk_set_table(const arma::vec&)>& risk_sets_at,
                          const arma::vec& beta_start, int max_iter, double tol) {
    const arma::uword p = Z.p();
    // Both pieces of a step come from the sums at one point, formed with their
    // squares: EE to judge the step, W for the next one. The scores are
    // summed at the root only.
    const double n = static_cast<double>(n_subject);
    auto information = [&](risk_set_table& rs) {
        arma::mat info(p, p, arma::fill::zeros);
        cox_information(rec, Z, rs, subject, info, nullptr);
        return arma::mat(info / n);
    };

    arma::vec beta = beta_start;
    risk_set_table rs = risk_sets_at(beta);
    arma::vec ee = cox_estequ(rec, Z, rs, n_subject);
    int status = cox_iteration_limit, iter = 0;
    arma::vec step;
    for (int k = 1; k <= max_iter; ++k) {
        iter = k;
        const arma::mat W = information(rs);
        if (!solve_as_r_does(W, ee, step) || !step.is_finite()) {
            status = cox_singular;
            break;
        }
        bool improved = false;
        const double size = estequ_size(ee);
        for (int halving = 0; halving <= max_halvings; ++halving) {
            poll_interrupt();
            const arma::vec trial = beta + step;
            risk_set_table rs_trial = risk_sets_at(trial);
            arma::vec ee_trial = cox_estequ(rec, Z, rs_trial, n_subject);
            if (estequ_size(ee_trial) <= size) {
                beta = trial;
                ee = std::move(ee_trial);
                rs = std::move(rs_trial);
                improved = true;
                break;
            }
            step /= 2.0;
        }
        if (!improved) {
            status = cox_no_descent;
            break;
        }
        if (arma::abs(step).max() < tol) {
            status = cox_converged;
            break;
        }
    }
    arma::mat info(p, p, arma::fill::zeros);
    std::vector<arma::vec> score(static_cast<std::size_t>(n_subject),
                                 arma::vec(p, arma::fill::zeros));
    cox_information(rec, Z, rs, subject, info, &score);
    return cox_fit_result{beta, ee, cox_pieces_from(info, score, n_subject), iter, status};
}

// ---------------------------------------------------------------------------
// Additive hazards

std::vector<arma::mat> additive_node_integrals(const record_table& rec, const design_columns& Z,
                                               const arma::mat& node_kernel,
                                               const quadrature& quad,
                                               const std::vector<int>& subject,
                                               int n_subject) {
    const arma::uword Q = quad.size(), p = Z.p();
    // A negative count fails here, with the standard container's own message.
    std::vector<arma::mat> M(static_cast<std::size_t>(n_subject),
                             arma::mat(p, p, arma::fill::zeros));
    arma::vec S1(p), zbar(p), centred(p);
    for (arma::uword q = 0; q < Q; ++q) {
        poll_interrupt();
        const double t = quad.time(q);
        const double c_q = quad.weight(q);
        double S0 = 0.0;
        S1.zeros();
        for_each_at_risk(node_kernel, q, t, rec.surv_time, Z, [&](arma::uword k, double a) {
            const double* z = Z.Zt.colptr(k);
            S0 += a;
            for (arma::uword c = 0; c < p; ++c) S1[c] += a * z[c];
        });
        if (S0 == 0.0) continue;
        for (arma::uword c = 0; c < p; ++c) zbar[c] = S1[c] / S0;
        // The same records in the same order, now adding to their subjects.
        for_each_at_risk(node_kernel, q, t, rec.surv_time, Z, [&](arma::uword k, double a) {
            if (subject[k] < 0) return;
            const double* z = Z.Zt.colptr(k);
            const double coef = a * c_q;
            for (arma::uword r = 0; r < p; ++r) centred[r] = z[r] - zbar[r];
            arma::mat& Ms = M[subject[k]];
            for (arma::uword c = 0; c < p; ++c)
                for (arma::uword r = 0; r < p; ++r) Ms.at(r, c) += coef * (centred[r] * z[c]);
        });
    }
    return M;
}

std::vector<arma::mat> additive_node_integrals(const record_table& rec, const design_columns& Z,
                                               const kernel_at_bandwidth& K,
                                               const std::vector<const visits_by_time*>& visits,
                                               const arma::vec& weight, const quadrature& quad,
                                               const std::vector<int>& subject,
                                               int n_subject) {
    const arma::uword Q = quad.size(), p = Z.p(), N = rec.N();
    std::vector<arma::mat> M(static_cast<std::size_t>(n_subject),
                             arma::mat(p, p, arma::fill::zeros));
    // M_s sums c_q a_qk (z_k - zbar_q) z_k' over nodes q and subject s's
    // records k, that is (A_k z_k - B_k) z_k' with A_k = sum_q c_q a_qk and
    // B_k = sum_q c_q a_qk zbar_q: each node adds to its window's A and B,
    // read in visit order, and the subjects' integrals are formed once at
    // the end, in record order. A node sweep that added to M_s directly
    // would jump between a million subjects' matrices at every node.
    arma::vec A(N, arma::fill::zeros);
    arma::mat B(p, N, arma::fill::zeros);
    arma::vec S1(p), zbar(p);
    for (const visits_by_time* vo : visits) {
        // The stratum's records in visit order: times, design rows and weights
        // read in turn by every node's window.
        const arma::uword n = vo->record.size();
        arma::vec weight_of(n), risk_end(n), node_A(n, arma::fill::zeros);
        arma::mat z_of(p, n), node_B(p, n, arma::fill::zeros);
        for (arma::uword k = 0; k < n; ++k) {
            const arma::uword j = vo->record[k];
            weight_of[k] = weight.is_empty() ? 1.0 : weight[j];
            risk_end[k] = rec.surv_time[j];
            const double* z = Z.Zt.colptr(j);
            std::copy(z, z + p, z_of.colptr(k));
        }
        for (arma::uword q = 0; q < Q; ++q) {
            poll_interrupt();
            const double t = quad.time(q);
            const double c_q = quad.weight(q);
            const visit_window w = window_at(K, *vo, t);
            // The records at risk at t with a kernel weight that is not 0, in
            // visit-time order, as the dense kernel's row would hand them out.
            auto for_each_weighted = [&](auto&& visit) {
                for (arma::uword k = w.lo; k < w.hi; ++k) {
                    if (!(risk_end[k] >= t)) continue;
                    const double e = K.weight(t - vo->time[k]);
                    const double a = weight.is_empty() ? e : e * weight_of[k];
                    if (a != 0.0) visit(k, a);
                }
            };
            double S0 = 0.0;
            S1.zeros();
            for_each_weighted([&](arma::uword k, double a) {
                const double* z = z_of.colptr(k);
                S0 += a;
                for (arma::uword c = 0; c < p; ++c) S1[c] += a * z[c];
            });
            if (S0 == 0.0) continue;
            for (arma::uword c = 0; c < p; ++c) zbar[c] = S1[c] / S0;
            for_each_weighted([&](arma::uword k, double a) {
                const double coef = a * c_q;
                node_A[k] += coef;
                double* b = node_B.colptr(k);
                for (arma::uword r = 0; r < p; ++r) b[r] += coef * zbar[r];
            });
        }
        for (arma::uword k = 0; k < n; ++k) {
            const arma::uword j = vo->record[k];
            A[j] = node_A[k];
            std::copy(node_B.colptr(k), node_B.colptr(k) + p, B.colptr(j));
        }
    }
    arma::vec centred(p);
    for (arma::uword j = 0; j < N; ++j) {
        if (j % 1000 == 0) poll_interrupt();
        if (subject[j] < 0 || A[j] == 0.0) continue;
        const double* z = Z.Zt.colptr(j);
        const double* b = B.colptr(j);
        for (arma::uword r = 0; r < p; ++r) centred[r] = A[j] * z[r] - b[r];
        arma::mat& Ms = M[subject[j]];
        for (arma::uword c = 0; c < p; ++c)
            for (arma::uword r = 0; r < p; ++r) Ms.at(r, c) += centred[r] * z[c];
    }
    return M;
}

std::vector<arma::vec> additive_event_sums(const record_table& rec, const design_columns& Z,
                                           risk_set_table& rs, const std::vector<int>& subject,
                                           arma::uword n_acc) {
    const arma::uword N = rec.N(), p = Z.p();
    std::vector<arma::vec> U(n_acc, arma::vec(p, arma::fill::zeros));
    for (arma::uword i = 0; i < N; ++i) {
        if (i % 100 == 0) poll_interrupt();
        if (!rec.is_event(i)) continue;
        const risk_sums_view s = rs.at(i);
        if (s.S0 == 0.0 || subject[i] < 0) continue;
        const double w = rec.event_weight[i];
        const double* z = Z.row(i);
        double* u = U[subject[i]].memptr();
        for (arma::uword c = 0; c < p; ++c) u[c] += w * (z[c] - s.S1[c] / s.S0);
    }
    return U;
}

additive_result additive_solve(const std::vector<arma::mat>& M, const std::vector<arma::vec>& U,
                               arma::uword p, int n_subject, bool announce) {
    const double n = static_cast<double>(n_subject);
    additive_result out;
    out.A.zeros(p, p);
    out.b.zeros(p);
    for (arma::uword j = 0; j < M.size(); ++j) {
        out.A += M[j];
        out.b += U[j];
    }
    out.A /= n;
    out.b /= n;
    out.singular = false;
    if (announce) {
        // A singular or nearly singular system gets the library's warning
        // and its least-squares solution.
        out.est = arma::solve(out.A, out.b);
    } else if (!arma::solve(out.est, out.A, out.b, arma::solve_opts::no_approx)) {
        // The solution the default solve falls back to, without its console
        // warning: the caller reports it.
        out.singular = true;
        if (!arma::solve(out.est, out.A, out.b, arma::solve_opts::force_approx))
            throw std::runtime_error("solve(): solution not found");
    }

    out.Sigma.zeros(p, p);
    out.residuals.set_size(M.size(), p);
    for (arma::uword j = 0; j < M.size(); ++j) {
        const arma::vec r = U[j] - M[j] * out.est;
        out.Sigma += r * r.t();
        out.residuals.row(j) = r.t();
    }
    out.Sigma /= n * n;
    return out;
}
