## tidy(), glance() and augment() for the generics of the broom family, and
## the methods marginaleffects reads, all registered when those packages
## load (neither is a dependency).
