#pragma once
// Single-precision vectors and 3x4 affine matrices (3x3 linear part, translation
// in column 3). A x B applies B first.
#include <cmath>

struct VxrVector3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;

  VxrVector3() = default;
  VxrVector3(float ax, float ay, float az) : x(ax), y(ay), z(az) {}

  VxrVector3 operator+(const VxrVector3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  VxrVector3 operator-(const VxrVector3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  VxrVector3 operator*(float s) const { return {x * s, y * s, z * s}; }
  bool operator==(const VxrVector3& o) const { return x == o.x && y == o.y && z == o.z; }
  float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }

  float Dot(const VxrVector3& o) const { return x * o.x + y * o.y + z * o.z; }
  VxrVector3 Cross(const VxrVector3& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
  float Length() const { return std::sqrt(x * x + y * y + z * z); }
  // A vector of zero length normalises to the zero vector.
  VxrVector3 Normalized() const {
    float l = Length();
    return l > 0.0f ? VxrVector3{x / l, y / l, z / l} : VxrVector3{};
  }
};

enum VxrAxis : int { VxrXAxis = 0, VxrYAxis = 1, VxrZAxis = 2 };

struct VxrMatrix34 {
  float m[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};

  static VxrMatrix34 Zero() { return {}; }
  static VxrMatrix34 Identity();
  static VxrMatrix34 Translation(const VxrVector3& t);
  // Rotation about a coordinate axis; cos and sin are taken in double precision.
  static VxrMatrix34 Rotation(VxrAxis axis, float angle);
  // Shear along an axis: for VxrZAxis, x' = x + a z, y' = y + b z.
  static VxrMatrix34 Shear(VxrAxis axis, float a, float b);

  VxrMatrix34 operator*(const VxrMatrix34& b) const;
  VxrVector3 Transform(const VxrVector3& p) const;        // M p + t
  VxrVector3 TransformVector(const VxrVector3& v) const;  // M v
  // A singular matrix inverts to the zero matrix.
  VxrMatrix34 Inverse() const;
  bool IsZero() const;
  bool operator==(const VxrMatrix34& o) const;
};
