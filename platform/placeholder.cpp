// Placeholder until the platform layer lands.
namespace tess::platform { void Placeholder() {} }
