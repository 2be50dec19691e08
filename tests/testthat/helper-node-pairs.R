# The sieve likelihood's (node, record) pairs in the form the package's own
# routines take them (node_pairs() in R/sieve.R), and back.

# The pairs of a dense node kernel (Q x N) as the compiled lister gives them:
# node by node, records ascending, every record with T_k >= t_q and a weight
# that is not 0 (NaN kept).
dense_node_pairs <- function(node_kernel, quad_nodes, tau, surv_time) {
  node_time <- (quad_nodes + 1) * (tau * 0.5)
  keep <- outer(node_time, surv_time, "<=") & (is.na(node_kernel) | node_kernel != 0)
  at <- which(t(keep), arr.ind = TRUE)   # by node, then record
  list(first = c(0, cumsum(tabulate(at[, 2], length(node_time)))),
       record = unname(at[, 1]) - 1L, kernel = t(node_kernel)[at])
}

# The dense node kernel (Q x N) of a listing, 0 off the pairs.
pairs_kernel <- function(pairs, Q, N) {
  K <- matrix(0, Q, N)
  K[cbind(rep.int(seq_len(Q), diff(pairs$first)), pairs$record + 1L)] <- pairs$kernel
  K
}
