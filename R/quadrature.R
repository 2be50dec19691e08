# Gauss-Legendre quadrature, shared by every model function that integrates
# over time (the additive hazards integral, the sieve likelihood, the
# carried-forward cumulative hazard).

# Nodes on [-1, 1] and their weights, from the eigen-decomposition of the
# Jacobi matrix of the Legendre polynomials (Golub-Welsch).
gauss_legendre <- function(n) {
  if (n == 0) return(list(nodes = numeric(0), weights = numeric(0)))
  if (n == 1) return(list(nodes = 0, weights = 2))
  k <- seq_len(n - 1)
  off <- k / sqrt(4 * k^2 - 1)
  J <- matrix(0, n, n)
  J[cbind(k, k + 1)] <- off
  J[cbind(k + 1, k)] <- off
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(nodes = e$values[o], weights = 2 * e$vectors[1, o]^2)
}

# The rule on [-1, 1] that the compiled routines map onto [0, tau]
# themselves, the node times (z + 1) tau/2 they map them to, for the kernel
# weights R forms at the nodes, and the weights on [0, tau] of the
# integrals R takes itself (the sieve fit's joint variance).
quadrature_rule <- function(n, tau) {
  gl <- gauss_legendre(n)
  list(nodes = gl$nodes, weights = gl$weights, tau = tau,
       time = (gl$nodes + 1) * (tau * 0.5), time_weight = gl$weights * (tau * 0.5))
}

# The dense pieces of a rule of `nodes` nodes, against tarvex_control()'s
# kernel_limit before anything is allocated: the Jacobi matrix of
# gauss_legendre() (nodes x nodes) and the node-by-record kernel (nodes x
# records; 0 records where no such kernel is formed).
check_quadrature_size <- function(nodes, records, control) {
  bytes <- 8 * as.numeric(nodes)^2
  if (bytes > control$kernel_limit)
    stop(sprintf(paste0("a quadrature rule of %d nodes would need %s for its Jacobi matrix, ",
                        "more than kernel_limit = %s; lower 'nodes' or raise ",
                        "tarvex_control(kernel_limit = )"), as.integer(nodes),
                 format_bytes(bytes), format_bytes(control$kernel_limit)), call. = FALSE)
  check_kernel_size(nodes, records, control, "quadrature nodes", "lower 'nodes'")
}
