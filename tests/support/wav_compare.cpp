// Placeholder so the support library has a source; filled in with helpers.
namespace ks::test {}
