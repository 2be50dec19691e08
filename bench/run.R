# Runs every benchmark script in bench/ (make bench).
scripts <- setdiff(list.files("bench", pattern = "\\.R$", full.names = TRUE),
                   file.path("bench", c("common.R", "run.R")))
for (s in scripts) {
  cat("==>", s, "\n")
  source(s, local = new.env())
}
