// Placeholder until the HAL lands.
namespace tess::hal { void Placeholder() {} }
